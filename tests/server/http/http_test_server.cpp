/*
 * Builds the routes that a test client calls and puts a server in front of them on a loopback
 * port. A request passes through record, then deny, then the router, so one refused with 401 still
 * counts in handlerCalls. Handlers and the record layer note what the client cannot see in the
 * shared Observed, which the test reads through its TestServer. The lambdas hold it by shared_ptr,
 * so it stays alive as long as a handler or socket connection may still write to it.
 */
#include "http_test_server.h"

#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <stdexcept>

namespace halvex::http::test {

Handler testPipeline(std::shared_ptr<Observed> observed)
{
    Router router;
    router.get("/", [](HttpRequest) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, QStringLiteral("hello"));
    });
    router.get("/info", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        QString text = QStringLiteral("method=%1 path=%2 q=%3 x=%4 from=%5")
                           .arg(QString::fromLatin1(r.method()), r.path(), r.queryParameter(QStringLiteral("q")).value_or(QStringLiteral("-")),
                                QString::fromUtf8(r.header("x-test")), r.remoteAddress().toString());
        co_return HttpResponse::text(200, text);
    });
    router.add("*", "/method", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, QString::fromLatin1(r.method()));
    });
    router.post("/echo", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::bytes(200, r.body(), "application/octet-stream");
    }, {.bodyLimit = 4096});
    router.post("/small", [](HttpRequest) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, QStringLiteral("ok"));
    }, {.bodyLimit = 1000});
    router.post("/stream", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        qint64 total = 0;
        int chunks = 0;
        while (auto chunk = co_await r.readChunk()) {
            total += chunk->size();
            ++chunks;
        }
        co_return HttpResponse::text(200, QStringLiteral("total=%1 chunks=%2").arg(total).arg(chunks));
    }, {.streamBody = true});
    router.post("/into", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        // Reads as the IPP endpoint does, into room of its own (given more whenever it is full).
        const qsizetype room = r.queryParameter(QStringLiteral("room")).value_or(QStringLiteral("65536")).toLongLong();
        QByteArray body;
        while (true) {
            // Grows the buffer only once its spare capacity is used up, so that readInto() has
            // somewhere to write; room sets how much is added each time.
            if (body.capacity() - body.size() == 0)
                body.reserve(body.size() + room);
            const bool more = co_await r.readInto(body);
            if (!more)
                break;
        }
        co_return HttpResponse::bytes(200, body, "application/octet-stream");
    }, {.streamBody = true});
    router.post("/reject", [](HttpRequest) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(403, QStringLiteral("no"));
    }, {.streamBody = true});
    router.get("/slow", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        // The timer lives in the coroutine's frame, so it survives the wait below.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(r.queryParameter(QStringLiteral("ms")).value_or(QStringLiteral("50")).toInt());
        co_await timer;
        co_return HttpResponse::text(200, QStringLiteral("slow"));
    });
    router.get("/big", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        const int size = r.queryParameter(QStringLiteral("bytes")).value_or(QStringLiteral("1000")).toInt();
        co_return HttpResponse::bytes(200, QByteArray(size, 'b'), "application/octet-stream");
    });
    router.get("/throw", [](HttpRequest) -> QCoro::Task<HttpResponse> {
        throw std::runtime_error("boom");
        // Not reached, but the co_return makes this lambda a coroutine. Without it the exception
        // would leave the call itself instead of being carried by the task and thrown where it is
        // awaited.
        co_return HttpResponse();
    });
    router.get("/sse", [observed](HttpRequest r) -> QCoro::Task<HttpResponse> {
        QTcpSocket *socket = r.takeOver();
        if (!socket)
            co_return HttpResponse::text(500, QStringLiteral("no socket"));
        observed->sseSocket = socket;
        // Captures its own reference to observed, since this can fire long after the handler has
        // returned.
        QObject::connect(socket, &QTcpSocket::disconnected, [observed] { observed->sseClientGone = true; });
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
        socket->write("event: connected\ndata: {}\n\n");
        // The answer was already written to the socket by hand, so this empty response only ends
        // the coroutine.
        co_return HttpResponse();
    });
    router.post("/waitbody", [observed](HttpRequest r) -> QCoro::Task<HttpResponse> {
        try {
            co_await r.readAll();
        } catch (const HttpBodyError &e) {
            // Recorded on the server side too, because a client that broke off its body may not be
            // there to read the answer.
            observed->bodyErrorStatus = e.status();
            co_return HttpResponse::text(e.status(), QString::fromUtf8(e.what()));
        }
        co_return HttpResponse::text(200, QStringLiteral("complete"));
    }, {.streamBody = true});

    Middleware record = [observed](Handler next) -> Handler {
        return [observed, next](HttpRequest r) -> QCoro::Task<HttpResponse> {
            // Counted before next runs, so requests that are denied or whose handler throws are
            // included.
            ++observed->handlerCalls;
            observed->lastMethod = r.method();
            co_return co_await next(r);
        };
    };
    Middleware deny = [](Handler next) -> Handler {
        return [next](HttpRequest r) -> QCoro::Task<HttpResponse> {
            if (r.hasHeader("X-Deny"))
                co_return HttpResponse::text(401, QStringLiteral("denied"));
            co_return co_await next(r);
        };
    };
    return Pipeline{record, deny}.then(router.handler());
}

// observed is declared before server in the class and is therefore built first; swapping the two
// members would pass an unbuilt pointer to testPipeline().
TestServer::TestServer(HttpLimits limits) : server(testPipeline(observed))
{
    server.setLimits(limits);
    // Port 0 lets the system pick a free port, which the test then reads from port().
    server.listen(0, QHostAddress(QHostAddress::LocalHost));
}

} // namespace halvex::http::test
