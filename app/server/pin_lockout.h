#pragma once

// Bookkeeping of wrong web PINs, in two parts.
// The per-client rule: every third failure in a row locks the client out for 30 s. Entries are
// keyed by the client's IP address as text ("unknown" when the connection gives none) and live
// in the web server controller.
// The station's guard (PinGuessGuard): a guesser who changes its address for every try
// (privacy addresses, aliases) escapes the per-client rule, so past a budget of wrong PINs from
// anywhere the PINs of other addresses are checked only now and then, less often the longer
// the guessing goes on. An address that has given the right PIN in this run is never held back
// by that, so a stranger cannot lock the operator out.

#include <QHash>
#include <QSet>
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

// The station-wide guard against PIN guessing from many addresses. Only wrong PINs count
// (a request without a PIN guesses nothing). Past kBudget of them within kWindow the guard
// slows: of the PIN checks from addresses that have not given the right PIN, one is made
// every interval and the others are answered with the time to wait; the interval starts at
// kFirstInterval and doubles with every wrong PIN while slowed, up to kLongestInterval (so
// a day of guessing tries fewer than 1,500 of a 4-digit PIN's 10,000). The guard stops
// slowing once kQuiet has passed without a wrong PIN.
class PinGuessGuard
{
public:
    // More wrong PINs than people mistype in a minute: someone is guessing.
    static constexpr int kBudget = 10;
    static constexpr std::chrono::milliseconds kWindow{60'000};
    static constexpr std::chrono::milliseconds kFirstInterval{15'000};
    static constexpr std::chrono::milliseconds kLongestInterval{60'000};
    static constexpr std::chrono::milliseconds kQuiet{600'000};

    explicit PinGuessGuard(PinClock clock = {});

    // Whether the client's PIN may be checked now: none when it may (which takes the slowed
    // guard's one check of the interval), else the whole seconds (rounded up) until the next
    // check.
    [[nodiscard]] std::optional<qint64> admit(const QString &client);
    void recordWrong(const QString &client);
    // The client knows the PIN: the guard never holds it back again in this run.
    void recordRight(const QString &client);
    // The PIN changed: knowing the old one earns nothing.
    void forgetTrusted();
    [[nodiscard]] bool isSlowing() const;
    [[nodiscard]] bool isTrusted(const QString &client) const { return m_trusted.contains(client); }
    // The interval between two checks while slowed.
    [[nodiscard]] std::chrono::milliseconds interval() const { return m_interval; }
    void clear();

private:
    [[nodiscard]] std::chrono::milliseconds now() const;
    // Ends the slowing after kQuiet without a wrong PIN.
    void calmDown(std::chrono::milliseconds t);

    PinClock m_clock;
    QSet<QString> m_trusted;
    // Times of the wrong PINs within the last kWindow, while not slowed.
    std::deque<std::chrono::milliseconds> m_recentWrong;
    bool m_slowing = false;
    std::chrono::milliseconds m_interval = kFirstInterval;
    std::chrono::milliseconds m_nextCheck{0};
    std::chrono::milliseconds m_lastWrong{0};
};

class PinLockout
{
public:
    // The table is cut back to this many entries (the oldest failures go first) by cleanup().
    static constexpr int kMaxEntries = 1000;

    explicit PinLockout(PinClock clock = {});

    // Whole seconds (cut toward zero) until the client's own lock ends, when it is locked now.
    [[nodiscard]] std::optional<qint64> lockedFor(const QString &client) const;
    // A wrong or missing PIN from the client (its own count only).
    void recordFailure(const QString &client);
    // The right PIN: the client's failures are forgotten.
    void forgive(const QString &client);
    // Removes expired entries, then the oldest beyond kMaxEntries.
    void cleanup();
    // Forgets every client, the guard's too.
    void clear();

    [[nodiscard]] PinGuessGuard &guard() { return m_guard; }
    [[nodiscard]] const PinGuessGuard &guard() const { return m_guard; }
    [[nodiscard]] int size() const { return int(m_entries.size()); }
    [[nodiscard]] const RateLimitEntry *entry(const QString &client) const;
    [[nodiscard]] std::chrono::milliseconds now() const;

private:
    PinClock m_clock;
    QHash<QString, RateLimitEntry> m_entries;
    PinGuessGuard m_guard;
};

} // namespace halvex
