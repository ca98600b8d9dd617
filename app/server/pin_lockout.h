#pragma once

// Bookkeeping of wrong web PINs: every third failure in a row locks the client out for 30 s.
// Entries are keyed by the client's IP address as text ("unknown" when the connection gives
// none) and live in the web server controller. A client that changes its address for every
// try (privacy addresses, aliases) escapes that, so the station also keeps a budget: after
// kStationFailures failures from anywhere within kStationWindow, every PIN check is refused
// for kStationLock.

#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace halvex {

using PinClock = std::function<std::chrono::milliseconds()>;  // since the epoch

struct RateLimitEntry {
    static constexpr int kFailuresPerLock = 3;
    static constexpr std::chrono::milliseconds kLockDuration{30'000};
    static constexpr std::chrono::milliseconds kForgetAfter{600'000};

    int failureCount = 0;
    std::optional<std::chrono::milliseconds> lockedUntil;
    std::chrono::milliseconds lastFailure{0};

    explicit RateLimitEntry(std::chrono::milliseconds now) : lastFailure(now) {}

    // Counts one failure; the third in a row locks and starts the count again.
    void recordFailure(std::chrono::milliseconds now);
    [[nodiscard]] bool isLocked(std::chrono::milliseconds now) const;
    // A lock that has run out, or no failure for ten minutes.
    [[nodiscard]] bool isExpired(std::chrono::milliseconds now) const;
};

class PinLockout
{
public:
    // The table is cut back to this many entries (the oldest failures go first) by cleanup().
    static constexpr int kMaxEntries = 1000;
    // More wrong PINs than people mistype in a minute: someone is guessing.
    static constexpr int kStationFailures = 10;
    static constexpr std::chrono::milliseconds kStationWindow{60'000};
    static constexpr std::chrono::milliseconds kStationLock{300'000};

    explicit PinLockout(PinClock clock = {});

    // Whole seconds (cut toward zero) until the client's lock ends, when it is locked now
    // (by its own failures or by the station's).
    [[nodiscard]] std::optional<qint64> lockedFor(const QString &client) const;
    // Whether every client is locked out now.
    [[nodiscard]] bool stationLocked() const;
    // A wrong or missing PIN from the client.
    void recordFailure(const QString &client);
    // The right PIN: the client's failures are forgotten.
    void forgive(const QString &client);
    // Removes expired entries, then the oldest beyond kMaxEntries.
    void cleanup();
    void clear();

    [[nodiscard]] int size() const { return int(m_entries.size()); }
    [[nodiscard]] const RateLimitEntry *entry(const QString &client) const;
    [[nodiscard]] std::chrono::milliseconds now() const;

private:
    PinClock m_clock;
    QHash<QString, RateLimitEntry> m_entries;
    // Times of the failures from anywhere within the last kStationWindow.
    std::deque<std::chrono::milliseconds> m_recentFailures;
    std::optional<std::chrono::milliseconds> m_stationLockedUntil;
};

} // namespace halvex
