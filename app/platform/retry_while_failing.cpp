#include "platform/retry_while_failing.h"

#include <QDeadlineTimer>
#include <qcoro/qcorotimer.h>

#include <exception>

namespace halvex {

QCoro::Task<void> retryWhileFailing(std::function<QCoro::Task<void>()> attempt, RetryLimits limits,
                                    std::function<void(const QString &error)> onRetry,
                                    std::function<bool()> keepTrying)
{
    const QDeadlineTimer deadline(limits.limit);
    while (true) {
        try {
            QCoro::Task<void> trying = attempt();
            co_await std::move(trying);
            co_return;
        } catch (const std::exception &e) {
            if (deadline.hasExpired() || (keepTrying && !keepTrying()))
                throw;
            if (onRetry)
                onRetry(QString::fromUtf8(e.what()));
        }
        co_await QCoro::sleepFor(limits.interval);
    }
}

} // namespace halvex
