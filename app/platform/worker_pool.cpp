#include "platform/worker_pool.h"

#include <QCoreApplication>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <latch>

#include <sys/resource.h>
#include <unistd.h>

namespace halvex::detail {

namespace {
constexpr int kWorkerNice = 5;
}

void lowerWorkerThreadPriority()
{
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        return;
    // Nice 5: measured against a burst of prints, the loop's status answers stayed quick and
    // rarely busy, while the burst itself took no longer. On Linux the priority is a
    // thread's own.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
}

} // namespace halvex::detail

namespace halvex {

void OnceOnWorkerPool::start()
{
    if (!m_running)
        m_running = QtConcurrent::run(QThreadPool::globalInstance(), m_work);
}

void startWorkerThreads(int count)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    count = std::min(count, pool->maxThreadCount() - pool->activeThreadCount());
    if (count <= 0)
        return;
    // Each waits for the others, so that every one of them gets a thread of its own; those
    // that find no thread free stand aside for the rest.
    auto started = std::make_shared<std::latch>(count);
    int running = 0;
    while (running < count && pool->tryStart([started] { started->arrive_and_wait(); }))
        ++running;
    if (running < count)
        started->count_down(count - running);
}

QCoro::Task<void> OnceOnWorkerPool::done()
{
    start();
    QFuture<void> running = *m_running;
    if (!running.isFinished())
        co_await running;
}

} // namespace halvex
