#include "server/http/router.h"

#include <QStringList>

#include <vector>

namespace halvex::http {

namespace {

QStringList segmentsOf(const QString &path)
{
    QStringList segments = path.split(QLatin1Char('/'));
    if (!segments.isEmpty() && segments.first().isEmpty())
        segments.removeFirst();
    // "/" is the root: no segments.
    if (segments.size() == 1 && segments.first().isEmpty())
        segments.clear();
    return segments;
}

QString normalisedPrefix(QString prefix)
{
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (!prefix.isEmpty() && !prefix.startsWith(QLatin1Char('/')))
        prefix.prepend(QLatin1Char('/'));
    return prefix;
}

} // namespace

struct Route
{
    QByteArray method;
    QStringList pattern;
    bool mount = false;
    QString prefix;
    Handler handler;
    Router::RouteOptions options;
};

struct Router::Data
{
    std::vector<Route> routes;
    qint64 bodyLimit = Router::defaultBodyLimit;
};

namespace {

bool matchPattern(const QStringList &pattern, const QStringList &segments, QMap<QString, QString> &params)
{
    if (pattern.size() != segments.size())
        return false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QString &p = pattern[i];
        if (p.startsWith(QLatin1Char(':')) && p.size() > 1) {
            if (segments[i].isEmpty())
                return false;
            params.insert(p.mid(1), segments[i]);
        } else if (p != segments[i]) {
            return false;
        }
    }
    return true;
}

bool methodMatches(const QByteArray &routeMethod, const QByteArray &method)
{
    return routeMethod == "*" || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

bool underPrefix(const QString &path, const QString &prefix)
{
    if (prefix.isEmpty())
        return true;
    return path == prefix || (path.startsWith(prefix) && path.at(prefix.size()) == QLatin1Char('/'));
}

QCoro::Task<HttpResponse> routeIn(std::shared_ptr<Router::Data> d, HttpRequest request)
{
    const QString path = request.path();
    const QStringList segments = segmentsOf(path);
    for (size_t i = 0; i < d->routes.size(); ++i) {
        // A copy: routes may be added while this request waits.
        const Route route = d->routes[i];
        if (route.mount) {
            if (!underPrefix(path, route.prefix))
                continue;
            HttpResponse response = co_await route.handler(request.mountedAt(route.prefix));
            if (!response.isRouteNotFound())
                co_return response;
            continue;
        }
        if (!methodMatches(route.method, request.method()))
            continue;
        QMap<QString, QString> params;
        if (!matchPattern(route.pattern, segments, params))
            continue;
        if (!route.options.streamBody) {
            const qint64 limit = route.options.bodyLimit >= 0 ? route.options.bodyLimit : d->bodyLimit;
            try {
                co_await request.readAll(limit);
            } catch (const HttpBodyTooLarge &) {
                co_return HttpResponse::text(413, QStringLiteral("Request body too large"));
            } catch (const HttpBodyError &e) {
                co_return HttpResponse::text(e.status(), QString::fromLatin1(HttpResponse::standardReason(e.status())));
            }
        }
        HttpResponse response = co_await route.handler(request.withParams(std::move(params)));
        if (!response.isRouteNotFound())
            co_return response;
    }
    co_return HttpResponse::routeNotFound();
}

} // namespace

Router::Router() : d(std::make_shared<Data>()) {}

Router &Router::add(const QByteArray &method, const QString &pattern, Handler handler, RouteOptions options)
{
    Route route;
    route.method = method.toUpper();
    route.pattern = segmentsOf(pattern.startsWith(QLatin1Char('/')) ? pattern : QLatin1Char('/') + pattern);
    route.handler = std::move(handler);
    route.options = options;
    d->routes.push_back(std::move(route));
    return *this;
}

Router &Router::get(const QString &pattern, Handler handler, RouteOptions options)
{
    return add("GET", pattern, std::move(handler), options);
}

Router &Router::post(const QString &pattern, Handler handler, RouteOptions options)
{
    return add("POST", pattern, std::move(handler), options);
}

Router &Router::put(const QString &pattern, Handler handler, RouteOptions options)
{
    return add("PUT", pattern, std::move(handler), options);
}

Router &Router::patch(const QString &pattern, Handler handler, RouteOptions options)
{
    return add("PATCH", pattern, std::move(handler), options);
}

Router &Router::del(const QString &pattern, Handler handler, RouteOptions options)
{
    return add("DELETE", pattern, std::move(handler), options);
}

Router &Router::mount(const QString &prefix, Handler handler)
{
    Route route;
    route.mount = true;
    route.prefix = normalisedPrefix(prefix);
    route.handler = std::move(handler);
    d->routes.push_back(std::move(route));
    return *this;
}

Router &Router::mount(const QString &prefix, const Router &router)
{
    return mount(prefix, router.handler());
}

void Router::setBodyLimit(qint64 limit)
{
    d->bodyLimit = limit;
}

qint64 Router::bodyLimit() const
{
    return d->bodyLimit;
}

QCoro::Task<HttpResponse> Router::route(HttpRequest request) const
{
    return routeIn(d, std::move(request));
}

Handler Router::handler() const
{
    return [d = d](HttpRequest request) { return routeIn(d, std::move(request)); };
}

} // namespace halvex::http
