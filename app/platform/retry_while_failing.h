#pragma once

// Work that fails while something outside the station lasts a while (a full disk) is tried
// again: every interval, until the limit has passed since the first try. The network job's
// road writes this way, so that an accepted job waits for room instead of being lost.

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace halvex {

struct RetryLimits {
    std::chrono::milliseconds interval{5000};
    std::chrono::milliseconds limit{10 * 60 * 1000};
};

// Awaits attempt() until it succeeds. After a failure, while the limit has not passed and
// keepTrying() (when given) agrees, tells onRetry the error's text, waits the interval and
// tries again; otherwise the failure is passed on. (Name the functions before the call:
// README, Conventions.)
QCoro::Task<void> retryWhileFailing(std::function<QCoro::Task<void>()> attempt, RetryLimits limits,
                                    std::function<void(const QString &error)> onRetry,
                                    std::function<bool()> keepTrying = nullptr);

} // namespace halvex
