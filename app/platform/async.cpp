#include "platform/async.h"

#include "platform/log.h"

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <exception>

namespace halvex {
namespace {

QCoro::Task<void> guarded(QCoro::Task<void> task, QString prefix, QString origin)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        log::error(prefix + QString::fromUtf8(e.what()), origin);
    } catch (...) {
        log::error(prefix + QStringLiteral("unknown error"), origin);
    }
}

} // namespace

void startDetached(QCoro::Task<void> task, QString prefix, QString origin)
{
    // The wrapper runs on after its Task handle goes out of scope.
    guarded(std::move(task), std::move(prefix), std::move(origin));
}

QCoro::Task<void> yieldToEventLoop()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

} // namespace halvex
