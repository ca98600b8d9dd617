#pragma once

#include "server/http/http_handler.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace halvex::http {

// Routes requests by method and path pattern. Patterns are literal segments and parameters
// (":code" matches one non-empty segment): "/api/events/:code/photos". Routes are tried in the
// order they were added; a route (or mounted handler) that answers HttpResponse::routeNotFound()
// lets the search go on. No match answers routeNotFound(). A GET route also answers HEAD.
//
// Unless a route streams, the router reads the whole body before calling it (answering 413 past
// the body limit, 400/408 when the body fails), so the handler finds it in request.body().
struct RouteOptions
{
    // The handler reads the body itself (readChunk/readAll); nothing is read before it runs.
    bool streamBody = false;
    // The body limit of this route; negative: the router's.
    qint64 bodyLimit = -1;
};

class Router
{
public:
    using RouteOptions = http::RouteOptions;

    // The body limit of routes that set none.
    static constexpr qint64 defaultBodyLimit = 1024 * 1024;

    Router();

    // method "*" matches every method.
    Router &add(const QByteArray &method, const QString &pattern, Handler handler, RouteOptions options = {});
    Router &get(const QString &pattern, Handler handler, RouteOptions options = {});
    Router &post(const QString &pattern, Handler handler, RouteOptions options = {});
    Router &put(const QString &pattern, Handler handler, RouteOptions options = {});
    Router &patch(const QString &pattern, Handler handler, RouteOptions options = {});
    Router &del(const QString &pattern, Handler handler, RouteOptions options = {});
    // Hands every request at or below the prefix ("/api/printers") to the handler, which sees the
    // path below it ("/" for the prefix itself). The body is left to the mounted handler.
    Router &mount(const QString &prefix, Handler handler);
    Router &mount(const QString &prefix, const Router &router);

    void setBodyLimit(qint64 limit);
    [[nodiscard]] qint64 bodyLimit() const;

    // Routes one request.
    QCoro::Task<HttpResponse> route(HttpRequest request) const;
    // The router as a handler (shares the routes; later additions are seen).
    [[nodiscard]] Handler handler() const;

    struct Data;  // the routes, shared by copies of the router and its handlers

private:
    std::shared_ptr<Data> d;
};

} // namespace halvex::http
