/*
 * Drives one fuzz input through an HTTP connection over an in-memory transport and aborts when the
 * bytes written back break a rule of the protocol. The first input byte sets how the rest is
 * delivered; the pieces are pushed one by one, with the event loop run in between so that parser
 * and handlers can work. The routes differ in how they read the body, fail, suspend or take over
 * the socket. The answered signal and the written bytes are two separate records of the same
 * answers, and the checks compare them. Transport, handler and connection are new for each input.
 */
#include "http_fuzz_entry.h"

#include "http_response_parser.h"
#include "server/http/http_connection.h"
#include "server/http/http_transport.h"
#include "server/http/router.h"

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace halvex::http::fuzz {

namespace {

// Aborting is what a fuzzer sees as a crash, so it keeps the input that led here; an exception or
// return value could be swallowed on the way.
[[noreturn]] void fail(const char *what, const QByteArray &wire)
{
    std::fprintf(stderr, "http fuzz check failed: %s\n--- wire ---\n%s\n", what, wire.constData());
    std::abort();
}

Handler pipeline()
{
    Router sub;
    sub.get("/", [](HttpRequest) -> QCoro::Task<HttpResponse> { co_return HttpResponse::text(200, "sub"); });
    sub.get("/:x", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, r.param("x"));
    });

    Router router;
    router.get("/", [](HttpRequest) -> QCoro::Task<HttpResponse> { co_return HttpResponse::text(200, "hello"); });
    // The limit lies below the connection's maxBodyBytes of 4096: a body of 2000 bytes is within
    // that one but over this one.
    router.post("/echo", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::bytes(200, r.body(), "application/octet-stream");
    }, {.bodyLimit = 1024});
    router.post("/stream", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        qint64 total = 0;
        // An empty optional marks the end of the body and ends the loop.
        while (auto chunk = co_await r.readChunk())
            total += chunk->size();
        co_return HttpResponse::text(200, QString::number(total));
    }, {.streamBody = true});
    router.post("/partial", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        // Answers after the first piece, while the rest may still be on its way.
        auto chunk = co_await r.readChunk();
        co_return HttpResponse::text(200, QString::number(chunk ? chunk->size() : 0));
    }, {.streamBody = true});
    router.add("*", "/any", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, QString::fromLatin1(r.method()));
    });
    router.get("/p/:a/:b", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, r.param("a") + r.param("b") + r.queryParameter("q").value_or(""));
    });
    router.get("/throw", [](HttpRequest) -> QCoro::Task<HttpResponse> {
        throw std::runtime_error("thrown");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of the awaited task.
        co_return HttpResponse();
    });
    router.get("/sse", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        if (!r.takeOver())
            co_return HttpResponse::text(500, "no socket");
        co_return HttpResponse();
    });
    router.get("/later", [](HttpRequest) -> QCoro::Task<HttpResponse> {
        // The timer lives in the coroutine frame, so it survives the suspension. The answer comes
        // at a later turn of the event loop, when the connection may already be gone.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        co_await timer;
        co_return HttpResponse::text(204, "");
    });
    router.mount("/sub", sub);

    Middleware deny = [](Handler next) -> Handler {
        // A coroutine lambda reads its captures from the closure, not from its own frame, so the
        // handler must outlive every call still running.
        return [next](HttpRequest r) -> QCoro::Task<HttpResponse> {
            if (r.hasHeader("X-Deny"))
                co_return HttpResponse::text(401, "denied");
            co_return co_await next(r);
        };
    };
    return Pipeline{deny}.then(router.handler());
}

// Lets queued work (parsing, waking readers, zero timers) run.
void settle(int rounds = 8)
{
    // processEvents does not wait for new events, so several rounds are needed for chains in which
    // one step queues the next.
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace

void runOne(const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    // The first byte picks how the bytes arrive: piece size, and whether the client hangs up
    // before the server is done.
    const size_t piece = 1 + data[0] % 97;
    // A first byte of 0xE3 (227) gives pieces of 1 + 227 % 97 = 34 bytes and, with its top bit
    // set, an early hang-up. Pieces are 1 to 97 bytes long, never 0, so the push loop always
    // advances.
    const bool hangUpEarly = (data[0] & 0x80) != 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    HttpLimits limits;
    // Small limits let short inputs reach the paths for oversized headers and bodies.
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 4096;
    limits.maxDrainBytes = 256;

    auto *transport = new MemoryTransport;
    // Held outside the connection's scope, so that handlers still suspended when the connection
    // ends keep their captures.
    auto handler = std::make_shared<Handler>(pipeline());
    // One entry for each answer given, true for HEAD. Declared before the connection because the
    // signal handler below holds a reference to it.
    QList<bool> heads;
    {
        HttpConnection connection(transport, handler, limits);
        QObject::connect(&connection, &HttpConnection::answered, [&heads](int, bool head) { heads.append(head); });
        // Once the server has closed, the rest of the input is not sent.
        for (qsizetype offset = 0; offset < input.size() && !transport->isClosed(); offset += qsizetype(piece)) {
            transport->push(input.mid(offset, qsizetype(piece)));
            settle(2);
        }
        if (hangUpEarly)
            transport->hangUp();
        settle();

        const QByteArray wire = transport->written();
        QList<test::ParsedResponse> responses;
        QByteArray rest;
        // The parser needs heads because an answer to HEAD may announce a length without a body
        // following.
        if (!test::parseResponses(wire, responses, heads, &rest))
            fail("answers are not well-formed HTTP", wire);
        if (!rest.isEmpty())
            fail("an answer is incomplete", wire);
        int finals = 0;
        for (qsizetype i = 0; i < responses.size(); ++i) {
            const auto &r = responses[i];
            // Interim answers (1xx) are not counted and need no Date; only final ones have a
            // matching answered signal.
            if (r.status >= 200)
                ++finals;
            if (r.headers.value("Connection") == "close" && i != responses.size() - 1)
                fail("bytes after an answer that closes", wire);
            if (r.status >= 200 && !r.headers.contains("Date"))
                fail("an answer without Date", wire);
        }
        if (finals != heads.size())
            fail("answers on the wire differ from answers given", wire);
        if (!responses.isEmpty() && responses.last().headers.value("Connection") == "close" && !transport->isClosed())
            fail("a closing answer left the connection open", wire);
        // Ends connections that are still open, and lets handlers see it before the connection
        // object is destroyed.
        transport->hangUp();
        settle();
    }
    // Handlers still running find their connection gone.
    settle();
}

} // namespace halvex::http::fuzz
