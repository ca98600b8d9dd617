#pragma once

// A server on 127.0.0.1 with a few routes that show what the layer does with requests.

#include "server/http/http_server.h"
#include "server/http/router.h"

#include <QPointer>
#include <QTcpSocket>

#include <memory>

namespace halvex::http::test {

struct Observed
{
    int handlerCalls = 0;
    int bodyErrorStatus = 0;
    QByteArray lastMethod;
    QPointer<QTcpSocket> sseSocket;
    bool sseClientGone = false;
};

// The routes: GET / ("hello"), GET /info, * /method, POST /echo (limit 4096), POST /small
// (limit 1000), POST /stream (reads chunks), POST /into?room= (reads into its own room and
// echoes), POST /reject (403 without reading), GET /slow?ms=,
// GET /big?bytes=, GET /throw, GET /sse (takes over), POST /waitbody (reads, records a body failure); a middleware
// answers 401 to any request with "X-Deny" without touching the body.
Handler testPipeline(std::shared_ptr<Observed> observed);

class TestServer
{
public:
    explicit TestServer(HttpLimits limits = {});
    std::shared_ptr<Observed> observed = std::make_shared<Observed>();
    HttpServer server;
    [[nodiscard]] quint16 port() const { return server.port(); }
};

} // namespace halvex::http::test
