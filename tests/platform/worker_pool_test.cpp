#include "platform/worker_pool.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace halvex;

namespace {

// One pool thread, held until the work under test is queued behind it.
class HeldPool
{
public:
    HeldPool()
        : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([this] { m_hold.acquire(); });
    }
    ~HeldPool()
    {
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(m_threads);
    }
    void release() { m_hold.release(); }

private:
    int m_threads;
    QSemaphore m_hold;
};

} // namespace

// In a burst, a photo that is ready must reach CUPS, and earlier photos be finished, before
// the pixel work of later photos queued meanwhile.
TEST(WorkerPool, QueuedWorkRunsByPriorityThenInTheOrderItCame)
{
    HeldPool pool;
    QMutex lock;
    std::vector<std::string> ran;
    const auto queue = [&](std::string name, PoolPriority priority) {
        auto outcome = std::make_shared<detail::PoolOutcome<void>>();
        startOnWorkerPool(
            [&, name] {
                QMutexLocker locked(&lock);
                ran.push_back(name);
            },
            outcome, priority);
    };
    queue("photo 7, band 1", PoolPriority::photo(7));
    queue("photo 3, band 1", PoolPriority::photo(3));
    queue("other work", PoolPriority{});
    queue("photo 7, band 2", PoolPriority::photo(7));
    queue("cups upload", PoolPriority::io());
    queue("photo 3, band 2", PoolPriority::photo(3));
    pool.release();
    // Not QFuture::waitForFinished: it runs work that has not started on the waiting thread.
    QThreadPool::globalInstance()->waitForDone();

    const std::vector<std::string> expected{"cups upload",     "other work",      "photo 3, band 1",
                                            "photo 3, band 2", "photo 7, band 1", "photo 7, band 2"};
    EXPECT_EQ(ran, expected);
}

TEST(WorkerPool, PhotoPrioritiesStayBelowOtherWork)
{
    for (const qint64 place : {qint64(-1), qint64(0), qint64(1), qint64(1) << 29, (qint64(1) << 40) + 5}) {
        const int value = PoolPriority::photo(place).value;
        EXPECT_LT(value, PoolPriority{}.value) << place;
        EXPECT_LT(value, PoolPriority::io().value) << place;
    }
    EXPECT_GT(PoolPriority::photo(1).value, PoolPriority::photo(2).value);
}

// The awaiting task resumes on its own thread, with the work's result or what it threw; what
// the work held is let go on the pool before that, never on the event loop.
TEST(WorkerPool, AnswersOnTheAwaitingThreadAfterTheWorkLetItsValuesGo)
{
    std::atomic<QThread *> releasedOn{nullptr};
    auto held = std::shared_ptr<int>(new int(20), [&releasedOn](int *value) {
        releasedOn = QThread::currentThread();
        delete value;
    });
    auto check = [&]() -> QCoro::Task<int> {
        // Named before the await: README, Conventions.
        QCoro::Task<int> running = onWorkerPool([held = std::move(held)] { return *held + 22; });
        const int answer = co_await std::move(running);
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        EXPECT_NE(releasedOn.load(), nullptr);
        EXPECT_NE(releasedOn.load(), QThread::currentThread());
        co_return answer;
    };
    EXPECT_EQ(test::await(check()), 42);

    auto failing = []() -> QCoro::Task<void> {
        QCoro::Task<void> running = onWorkerPool([] { throw std::runtime_error("no such photo"); });
        co_await std::move(running);
    };
    EXPECT_THROW(test::await(failing()), std::runtime_error);
}

TEST(WorkerPool, WorkAskedForManyTimesRunsOnceOffTheLoop)
{
    std::atomic<int> runs{0};
    std::atomic<QThread *> ranOn{nullptr};
    OnceOnWorkerPool once([&] {
        ranOn = QThread::currentThread();
        ++runs;
    });
    once.start();
    once.start();
    auto waitTwice = [&]() -> QCoro::Task<void> {
        QCoro::Task<void> first = once.done();
        co_await std::move(first);
        EXPECT_EQ(runs.load(), 1);
        QCoro::Task<void> second = once.done();
        co_await std::move(second);
    };
    test::await(waitTwice());
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(ranOn.load(), QCoreApplication::instance()->thread());
}

// Threads started ahead wait only for each other: with most of the pool busy they take what
// is free, and the pool goes on running work meanwhile.
TEST(WorkerPool, ThreadsStartedAheadLeaveABusyPoolWorking)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->waitForDone();
    pool->setMaxThreadCount(3);
    QSemaphore hold;
    pool->start([&] { hold.acquire(); });
    pool->start([&] { hold.acquire(); });

    startWorkerThreads(8);
    QSemaphore ran;
    pool->start([&] { ran.release(); });
    EXPECT_TRUE(ran.tryAcquire(1, 60000));

    hold.release(2);
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
}
