#include "server/pin_lockout.h"

#include <QDateTime>

#include <algorithm>
#include <vector>

namespace halvex {

void RateLimitEntry::recordFailure(std::chrono::milliseconds now)
{
    lastFailure = now;
    if (++failureCount >= kFailuresPerLock) {
        lockedUntil = now + kLockDuration;
        failureCount = 0;
    }
}

bool RateLimitEntry::isLocked(std::chrono::milliseconds now) const
{
    return lockedUntil && now < *lockedUntil;
}

bool RateLimitEntry::isExpired(std::chrono::milliseconds now) const
{
    return (lockedUntil && now > *lockedUntil) || now - lastFailure > kForgetAfter;
}

PinLockout::PinLockout(PinClock clock)
    : m_clock(std::move(clock))
{
}

std::chrono::milliseconds PinLockout::now() const
{
    if (m_clock)
        return m_clock();
    return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch());
}

std::optional<qint64> PinLockout::lockedFor(const QString &client) const
{
    const auto it = m_entries.constFind(client);
    const auto t = now();
    if (it == m_entries.constEnd() || !it->isLocked(t))
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*it->lockedUntil - t).count();
}

void PinLockout::recordFailure(const QString &client)
{
    const auto t = now();
    auto it = m_entries.find(client);
    if (it == m_entries.end())
        it = m_entries.insert(client, RateLimitEntry(t));
    it->recordFailure(t);
}

void PinLockout::forgive(const QString &client)
{
    m_entries.remove(client);
}

const RateLimitEntry *PinLockout::entry(const QString &client) const
{
    const auto it = m_entries.constFind(client);
    return it == m_entries.constEnd() ? nullptr : &*it;
}

void PinLockout::cleanup()
{
    const auto t = now();
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->isExpired(t) ? m_entries.erase(it) : std::next(it);
    if (m_entries.size() <= kMaxEntries)
        return;
    std::vector<std::pair<std::chrono::milliseconds, QString>> byAge;
    byAge.reserve(m_entries.size());
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
        byAge.emplace_back(it->lastFailure, it.key());
    std::sort(byAge.begin(), byAge.end());
    const qsizetype excess = m_entries.size() - kMaxEntries;
    for (qsizetype i = 0; i < excess; ++i)
        m_entries.remove(byAge[size_t(i)].second);
}

} // namespace halvex
