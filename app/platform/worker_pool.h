#pragma once

// CPU-heavy pure work (image decoding, transforms, compression) runs on Qt's global thread
// pool and is awaited from a task on the event loop. The work is a function of the values it
// captures: it must touch no state of a controller, and what it answers is moved back to the
// awaiting task, which resumes on the event loop.
//
// A failure inside the work reaches the awaiting task as the exception the work threw.

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>
#include <QtConcurrent/qtconcurrenttask.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvex {

// The threads the pool runs work on.
[[nodiscard]] inline int workerThreadCount()
{
    return std::max(1, QThreadPool::globalInstance()->maxThreadCount());
}

// Where work waits in the pool's queue: higher values first, equal ones in the order they
// came.
struct PoolPriority {
    int value = 0;

    // Short work that mostly waits on another program or the disk (a call to the CUPS
    // server, keeping a received document): ahead of all computing, so that a photo that is
    // ready reaches the printer, and a client its answer, without waiting for the pixel work
    // queued meanwhile.
    static constexpr PoolPriority io() { return PoolPriority{1 << 30}; }
    // A photo's preparation for print, by its place in the line to the printer: behind other
    // work, and earlier photos ahead of later ones. In a burst the photos are then finished
    // one after another in the order they came, each soon after it started, rather than all
    // of them together at the end.
    static constexpr PoolPriority photo(qint64 place)
    {
        return PoolPriority{place < 0 ? -1 : -1 - int(place % (1 << 29))};
    }
};

namespace detail {

// The event loop answers clients and animates the kiosk while photos print: the pool's
// threads run at a lower priority, so the loop gets a processor the moment it wakes. Set once
// per thread, on its first work; the work still has every processor nobody else wants.
void lowerWorkerThreadPriority();

template<typename R>
struct PoolOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

template<>
struct PoolOutcome<void> {
    std::exception_ptr error;
};

// Runs the work, keeping its result or the exception it threw in the outcome.
template<typename F, typename R>
void runInto(F &work, PoolOutcome<R> &outcome)
{
    try {
        if constexpr (std::is_void_v<R>)
            work();
        else
            outcome.value.emplace(work());
    } catch (...) {
        outcome.error = std::current_exception();
    }
}

} // namespace detail

// Starts the work on the pool; the future finishes when it has run. The outcome slot is
// filled before that, and read only after it.
template<typename F, typename R = std::invoke_result_t<F &>>
QFuture<void> startOnWorkerPool(F work, std::shared_ptr<detail::PoolOutcome<R>> outcome, PoolPriority priority = {})
{
    auto run = [work = std::move(work), outcome]() mutable {
        detail::lowerWorkerThreadPriority();
        detail::runInto(work, *outcome);
    };
    return QtConcurrent::task(std::move(run))
        .onThreadPool(*QThreadPool::globalInstance())
        .withPriority(priority.value)
        .spawn();
}

// A call, for any thread, that resumes `waiter` on the thread that asks for it now (through
// its event loop, never inside the caller). Call it once.
inline std::function<void()> resumerOnThisThread(std::coroutine_handle<> waiter)
{
    auto *resumer = new QObject;
    return [resumer, waiter] {
        QMetaObject::invokeMethod(
            resumer,
            [resumer, waiter] {
                resumer->deleteLater();
                waiter.resume();
            },
            Qt::QueuedConnection);
    };
}

namespace detail {

template<typename Fn>
class PoolRunnable final : public QRunnable
{
public:
    explicit PoolRunnable(Fn fn)
        : m_fn(std::move(fn))
    {
        setAutoDelete(true);
    }
    void run() override { m_fn(); }

private:
    Fn m_fn;
};

// Starts the work once the awaiting coroutine has suspended, and resumes it on its own thread
// through a call queued after the work has ended and its captures are let go (on the pool).
// The loop never touches a lock that the pool thread holds: awaiting the work's QFuture
// made the resumed coroutine take the future's mutex, which the pool thread still holds
// while it tells the watcher the work has finished; a pool thread descheduled there (it runs
// at a lower priority) held the event loop for tens of milliseconds during a burst.
template<typename F, typename R>
class PoolRun
{
public:
    // QCoro's promise copies what is awaited: the copies share one start.
    PoolRun(F work, std::shared_ptr<PoolOutcome<R>> outcome, PoolPriority priority)
        : m_start(std::make_shared<Start>(Start{std::move(work), std::move(outcome), priority}))
    {
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        auto run = [work = std::move(*m_start->work), outcome = m_start->outcome,
                    resume = resumerOnThisThread(waiter)]() mutable {
            lowerWorkerThreadPriority();
            {
                // The work's captures go here, on the pool, before the task resumes.
                F job = std::move(work);
                runInto(job, *outcome);
            }
            resume();
        };
        m_start->work.reset();
        QThreadPool::globalInstance()->start(new PoolRunnable<decltype(run)>(std::move(run)), m_start->priority.value);
    }
    void await_resume() const noexcept {}

private:
    struct Start {
        std::optional<F> work;
        std::shared_ptr<PoolOutcome<R>> outcome;
        PoolPriority priority;
    };
    std::shared_ptr<Start> m_start;
};

} // namespace detail

// Starts up to count threads of the pool now, idle until work comes. A thread started while
// another thread loads a library waits for that load to end (both need the dynamic loader's
// lock), so start-up starts its threads before it begins the loads.
void startWorkerThreads(int count);

// Work done once per process on the pool (loading a library, say), started by whoever asks
// for it first; used from the event loop only.
class OnceOnWorkerPool
{
public:
    explicit OnceOnWorkerPool(std::function<void()> work)
        : m_work(std::move(work))
    {
    }
    // Starts the work unless it was started before; answers at once.
    void start();
    // Answers once the work has run (starting it when nobody has).
    QCoro::Task<void> done();

private:
    std::function<void()> m_work;
    std::optional<QFuture<void>> m_running;
};

// Runs work() on the pool and answers its result on the event loop.
template<typename F, typename R = std::invoke_result_t<F &>>
QCoro::Task<R> onWorkerPool(F work, PoolPriority priority = {})
{
    auto outcome = std::make_shared<detail::PoolOutcome<R>>();
    detail::PoolRun<F, R> running(std::move(work), outcome, priority);
    co_await running;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome->value);
}

// Starts work on the pool that nobody waits for (removing or flushing files), or whose end
// its own computation tells (a band of a picture started by the task decoding it). It must
// not throw. Callable from any thread.
template<typename F>
void startDetachedOnWorkerPool(F work, PoolPriority priority = {})
{
    QThreadPool::globalInstance()->start(
        [work = std::move(work)]() mutable {
            detail::lowerWorkerThreadPriority();
            work();
        },
        priority.value);
}

} // namespace halvex
