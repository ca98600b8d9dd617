#include "server/pin_lockout.h"

#include "platform/log.h"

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
    std::optional<std::chrono::milliseconds> until;
    if (it != m_entries.constEnd() && it->isLocked(t))
        until = *it->lockedUntil;
    if (m_stationLockedUntil && t < *m_stationLockedUntil && (!until || *until < *m_stationLockedUntil))
        until = *m_stationLockedUntil;
    if (!until)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*until - t).count();
}

bool PinLockout::stationLocked() const
{
    return m_stationLockedUntil && now() < *m_stationLockedUntil;
}

void PinLockout::clear()
{
    m_entries.clear();
    m_recentFailures.clear();
    m_stationLockedUntil.reset();
}

void PinLockout::recordFailure(const QString &client)
{
    const auto t = now();
    while (!m_recentFailures.empty() && t - m_recentFailures.front() >= kStationWindow)
        m_recentFailures.pop_front();
    m_recentFailures.push_back(t);
    if (int(m_recentFailures.size()) >= kStationFailures) {
        m_stationLockedUntil = t + kStationLock;
        m_recentFailures.clear();
        log::info(QStringLiteral("[HTTP] %1 wrong PINs within %2 s: every PIN check is refused for %3 s")
                      .arg(kStationFailures)
                      .arg(kStationWindow.count() / 1000)
                      .arg(kStationLock.count() / 1000));
    }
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
