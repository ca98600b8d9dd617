#pragma once

// How the CUPS layer calls libcups without stalling the event loop: each call runs on Qt's
// global thread pool with a connection of its own to the CUPS server and a time limit, and
// only a few run at once, so a CUPS server that stops answering can neither freeze the
// program nor use up the pool. Only the files of app/cups/ include this.

#include <QString>
#include <qcoro/qcorotask.h>

#include <cups/cups.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halvex::cups {

// How long one call may take: the connection and every wait for the server in between.
inline constexpr std::chrono::milliseconds queryTimeLimit{5000};
// A job upload may wait longer between two writes (a busy server spooling other jobs).
inline constexpr std::chrono::milliseconds uploadTimeLimit{30000};
// At most this many calls hold a thread of the pool at once; the others wait their turn
// on the event loop, within their own time limit.
inline constexpr int concurrentCallLimit = 2;

// A connection of its own to the CUPS server that CUPS_SERVER and client.conf name (the
// domain socket or host and port), closed with this object. Every wait on it ends after
// the time limit. Made on the thread that uses it.
class CupsConnection
{
public:
    explicit CupsConnection(std::chrono::milliseconds timeLimit);
    CupsConnection(const CupsConnection &) = delete;
    CupsConnection &operator=(const CupsConnection &) = delete;
    ~CupsConnection();

    // Null when the server could not be reached; see error().
    [[nodiscard]] http_t *http() const { return m_http; }
    [[nodiscard]] const QString &error() const { return m_error; }
    // Hands the open connection over (to be closed by httpClose on the pool); null after.
    [[nodiscard]] http_t *release();

private:
    http_t *m_http = nullptr;
    QString m_error;
};

// Runs work on the pool and answers its result on the event loop. The work gets an open
// connection; when none could be made, or the call did not end within about its time limit
// (counting the wait for a turn), it answers false with the reason in failure. What the work
// throws is thrown here. The work must not touch anything of the event loop's: it takes and
// returns values.
QCoro::Task<bool> runCall(std::function<void(http_t *)> work, std::chrono::milliseconds timeLimit, QString *failure);
// The same, with the connection itself: work may keep it (release()) beyond the call.
QCoro::Task<bool> runCallOn(std::function<void(CupsConnection &)> work, std::chrono::milliseconds timeLimit,
                            QString *failure);

template<typename T>
QCoro::Task<std::optional<T>> callCups(std::function<T(http_t *)> work, std::chrono::milliseconds timeLimit,
                                       QString *failure = nullptr)
{
    // Shared with the worker: it may still write here after the caller stopped waiting.
    auto result = std::make_shared<std::optional<T>>();
    std::function<void(http_t *)> job = [result, work = std::move(work)](http_t *http) { *result = work(http); };
    QString error;
    const bool ran = co_await runCall(std::move(job), timeLimit, &error);
    if (!ran) {
        if (failure)
            *failure = error;
        co_return std::nullopt;
    }
    co_return std::move(*result);
}

} // namespace halvex::cups
