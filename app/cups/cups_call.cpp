#include "cups/cups_call.h"

#include "platform/worker_pool.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>

namespace halvex::cups {
namespace {

using Answer = std::shared_ptr<QPromise<bool>>;

Answer newAnswer()
{
    auto answer = std::make_shared<QPromise<bool>>();
    answer->start();
    return answer;
}

// Answers once; whatever comes later (a timer after the worker, or the other way round) is
// dropped.
void settle(const Answer &answer, bool value)
{
    if (answer->future().isFinished())
        return;
    answer->addResult(value);
    answer->finish();
}

// libcups asks this when a wait on a connection reaches the connection's timeout: never
// wait again, so the call fails instead of hanging on a server that stopped answering.
int giveUp(http_t *, void *)
{
    return 0;
}

// Turns on the pool, handed out on the event loop in the order they were asked for.
class Turns
{
public:
    QFuture<bool> request(std::chrono::milliseconds limit)
    {
        Answer waiter = newAnswer();
        if (m_running < concurrentCallLimit) {
            ++m_running;
            settle(waiter, true);
            return waiter->future();
        }
        m_waiting.push_back(waiter);
        QTimer::singleShot(limit, [this, weak = std::weak_ptr<QPromise<bool>>(waiter)] {
            const Answer w = weak.lock();
            if (!w || w->future().isFinished())
                return;
            std::erase(m_waiting, w);
            settle(w, false);
        });
        return waiter->future();
    }

    // A call ended: its turn goes to the longest waiting one.
    void release()
    {
        while (!m_waiting.empty()) {
            const Answer next = m_waiting.front();
            m_waiting.pop_front();
            if (!next->future().isFinished()) {
                settle(next, true);
                return;
            }
        }
        --m_running;
    }

private:
    int m_running = 0;
    std::deque<Answer> m_waiting;
};

Turns &turns()
{
    static Turns instance;
    return instance;
}

} // namespace

CupsConnection::CupsConnection(std::chrono::milliseconds timeLimit)
{
    // libcups keeps its settings per thread: read CUPS_SERVER and client.conf anew, so a pool
    // thread never keeps talking to the server that an earlier call on it found.
    cupsSetServer(nullptr);
    const QByteArray server(cupsServer());
    const int port = ippPort();
    m_http = httpConnect2(server.constData(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1, int(timeLimit.count()),
                          nullptr);
    if (!m_http) {
        const int error = errno;
        m_error = QStringLiteral("unable to connect to CUPS at %1: %2")
                      .arg(server[0] == '/' ? QString::fromLocal8Bit(server)
                                            : QString::fromLocal8Bit(server) + QLatin1Char(':') + QString::number(port),
                           QString::fromLocal8Bit(std::strerror(error)));
        return;
    }
    httpSetTimeout(m_http, double(timeLimit.count()) / 1000.0, giveUp, nullptr);
}

http_t *CupsConnection::release()
{
    return std::exchange(m_http, nullptr);
}

CupsConnection::~CupsConnection()
{
    if (m_http)
        httpClose(m_http);
}

QCoro::Task<bool> runCall(std::function<void(http_t *)> work, std::chrono::milliseconds timeLimit, QString *failure)
{
    std::function<void(CupsConnection &)> onConnection = [work = std::move(work)](CupsConnection &connection) {
        work(connection.http());
    };
    QCoro::Task<bool> running = runCallOn(std::move(onConnection), timeLimit, failure);
    co_return co_await std::move(running);
}

QCoro::Task<bool> runCallOn(std::function<void(CupsConnection &)> work, std::chrono::milliseconds timeLimit,
                            QString *failure)
{
    QFuture<bool> turn = turns().request(timeLimit);
    const bool myTurn = co_await turn;
    if (!myTurn) {
        *failure = QStringLiteral("CUPS did not answer in time (too many calls are waiting for it)");
        co_return false;
    }

    // What the work throws lands in outcome->error; a connection that could not be made, in
    // failure.
    auto outcome = std::make_shared<detail::PoolOutcome<void>>();
    auto failed = std::make_shared<QString>();
    auto call = [failed, work = std::move(work), timeLimit] {
        CupsConnection connection(timeLimit);
        if (!connection.http()) {
            *failed = connection.error();
            return;
        }
        work(connection);
    };
    // Ahead of the pixel work in the pool's queue: the call mostly waits on the server.
    QFuture<void> running = startOnWorkerPool(std::move(call), outcome, PoolPriority::io());

    // The turn is given back when the worker ends, also when nobody waits for it any more.
    Answer ended = newAnswer();
    auto *watcher = new QFutureWatcher<void>;
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, ended] {
        turns().release();
        settle(ended, true);
        watcher->deleteLater();
    });
    watcher->setFuture(running);
    // libcups gives up by itself after the time limit of each wait; this only keeps the
    // caller from waiting on a call that takes several such waits.
    QTimer::singleShot(timeLimit * 2, watcher, [ended] { settle(ended, false); });

    QFuture<bool> endedFuture = ended->future();
    const bool finished = co_await endedFuture;
    if (!finished) {
        *failure = QStringLiteral("CUPS did not answer in time");
        co_return false;
    }
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if (!failed->isEmpty()) {
        *failure = *failed;
        co_return false;
    }
    co_return true;
}

} // namespace halvex::cups
