#include "platform/worker_pool.h"

#include <QCoreApplication>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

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

QCoro::Task<void> OnceOnWorkerPool::done()
{
    start();
    QFuture<void> running = *m_running;
    if (!running.isFinished())
        co_await running;
}

} // namespace halvex
