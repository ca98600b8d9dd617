/*
 * Limits PIN guessing in two ways that share one clock source. PinLockout counts failures per
 * client and locks that client for a while, whereas PinGuessGuard counts wrong PINs from all
 * clients together and, past a budget, spaces out the checks of those that have not given the
 * right PIN. Outcomes must be reported back through the record methods, since admit() and
 * lockedFor() count no failures themselves. Old entries go only when cleanup() is called.
 */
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
        // The count restarts with the lock, so another lock takes a full kFailuresPerLock failures
        // again.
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
    // Strictly after the lock's end, so at that exact moment the entry is neither locked nor
    // expired by its lock.
    return (lockedUntil && now > *lockedUntil) || now - lastFailure > kForgetAfter;
}

namespace {

std::chrono::milliseconds clockNow(const PinClock &clock)
{
    if (clock)
        return clock();
    return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch());
}

qint64 wholeSecondsUp(std::chrono::milliseconds span)
{
    // Rounds up so that a wait still running is never given as 0: 1 ms gives 1, 1,000 ms gives 1
    // and 1,001 ms gives 2.
    return (span.count() + 999) / 1000;
}

} // namespace

PinGuessGuard::PinGuessGuard(PinClock clock)
    : m_clock(std::move(clock))
{
}

std::chrono::milliseconds PinGuessGuard::now() const
{
    return clockNow(m_clock);
}

// Ends the slowing lazily, when a check or a wrong PIN comes in; no timer does it. m_nextCheck can
// stay as it is, because it is read only while slowing and set anew when slowing starts.
void PinGuessGuard::calmDown(std::chrono::milliseconds t)
{
    if (!m_slowing || t - m_lastWrong < kQuiet)
        return;
    m_slowing = false;
    m_interval = kFirstInterval;
    log::info(QStringLiteral("[HTTP] No wrong PIN for %1 s: PIN checks are no longer slowed").arg(kQuiet.count() / 1000));
}

bool PinGuessGuard::isSlowing() const
{
    // Applies calmDown's limit without changing state, so the answer is right even before calmDown
    // has run.
    return m_slowing && now() - m_lastWrong < kQuiet;
}

// None lets the check go ahead; a number is the seconds to wait.
std::optional<qint64> PinGuessGuard::admit(const QString &client)
{
    if (m_trusted.contains(client))
        return std::nullopt;
    const auto t = now();
    calmDown(t);
    if (!m_slowing)
        return std::nullopt;
    if (t < m_nextCheck)
        return wholeSecondsUp(m_nextCheck - t);
    // Admitting takes the one slot shared by all untrusted clients, so call this once per PIN
    // check and not merely to ask.
    m_nextCheck = t + m_interval;
    return std::nullopt;
}

void PinGuessGuard::recordWrong(const QString &client)
{
    const auto t = now();
    // Must run before m_lastWrong is renewed, or the quiet time would measure as zero and the
    // slowing would never end here.
    calmDown(t);
    m_lastWrong = t;
    if (m_slowing) {
        // Each wrong PIN doubles the wait up to kLongestInterval, counted from now and not from
        // the earlier slot.
        m_interval = std::min(m_interval * 2, kLongestInterval);
        m_nextCheck = t + m_interval;
        log::info(QStringLiteral("[HTTP] Wrong PIN from %1 while PIN checks are slowed: the next check in %2 s")
                      .arg(client)
                      .arg(m_interval.count() / 1000));
        return;
    }
    // Times are appended in order, so the oldest is in front; one exactly kWindow old no longer
    // counts.
    while (!m_recentWrong.empty() && t - m_recentWrong.front() >= kWindow)
        m_recentWrong.pop_front();
    m_recentWrong.push_back(t);
    if (int(m_recentWrong.size()) < kBudget)
        return;
    // Emptied so that counting starts from zero once the slowing has ended.
    m_recentWrong.clear();
    m_slowing = true;
    m_interval = kFirstInterval;
    m_nextCheck = t + m_interval;
    log::info(QStringLiteral("[HTTP] %1 wrong PINs within %2 s: PIN checks from addresses that have not given the "
                             "right PIN are slowed to one every %3 s")
                  .arg(kBudget)
                  .arg(kWindow.count() / 1000)
                  .arg(m_interval.count() / 1000));
}

void PinGuessGuard::recordRight(const QString &client)
{
    // Frees only this client from the wait; the slowing goes on for the others.
    m_trusted.insert(client);
}

void PinGuessGuard::forgetTrusted()
{
    m_trusted.clear();
}

void PinGuessGuard::clear()
{
    m_trusted.clear();
    m_recentWrong.clear();
    m_slowing = false;
    m_interval = kFirstInterval;
    // m_lastWrong needs no reset, as it is read only while slowing.
    m_nextCheck = std::chrono::milliseconds(0);
}

PinLockout::PinLockout(PinClock clock)
    : m_clock(clock)
    , m_guard(std::move(clock))
{
}

std::chrono::milliseconds PinLockout::now() const
{
    return clockNow(m_clock);
}

std::optional<qint64> PinLockout::lockedFor(const QString &client) const
{
    const auto it = m_entries.constFind(client);
    const auto t = now();
    if (it == m_entries.constEnd() || !it->isLocked(t))
        return std::nullopt;
    // Rounds down: 1,500 ms left gives 1 and 400 ms gives 0, so a caller must test for none, not
    // for zero.
    return std::chrono::duration_cast<std::chrono::seconds>(*it->lockedUntil - t).count();
}

void PinLockout::clear()
{
    m_entries.clear();
    m_guard.clear();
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
    // Drops the client's count and lock together; the guard's shared count stays.
    m_entries.remove(client);
}

const RateLimitEntry *PinLockout::entry(const QString &client) const
{
    const auto it = m_entries.constFind(client);
    // Points into m_entries, so use it only until the entries next change.
    return it == m_entries.constEnd() ? nullptr : &*it;
}

void PinLockout::cleanup()
{
    const auto t = now();
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->isExpired(t) ? m_entries.erase(it) : std::next(it);
    // Only if too many unexpired entries remain are those with the oldest last failure dropped:
    // three over kMaxEntries removes three.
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
