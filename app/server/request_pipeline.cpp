#include "server/request_pipeline.h"

#include "db/database.h"
#include "platform/log.h"
#include "server/host_guard.h"
#include "server/http/http_request.h"
#include "server/routes/auth_routes.h"
#include "server/routes/devices_routes.h"
#include "server/routes/events_routes.h"
#include "server/routes/printers_routes.h"
#include "server/routes/settings_routes.h"

#include <QStringDecoder>

namespace halvex {
namespace {

const QByteArray kJsonType = QByteArrayLiteral("application/json");

void addCorsHeaders(http::HttpResponse &response)
{
    response.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    response.setHeader("Access-Control-Allow-Headers", "Content-Type, X-Pin, Authorization");
    response.setHeader("Access-Control-Max-Age", "86400");
}

http::HttpResponse jsonError(int status, const db::Json &body)
{
    http::HttpResponse response = http::HttpResponse::text(status, QString::fromStdString(body.dump()), kJsonType);
    return response;
}

db::Json errorBody(const QString &message)
{
    db::Json body = db::Json::object();
    body["error"] = message.toStdString();
    return body;
}

bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

} // namespace

http::HttpResponse jsonResponse(const db::Json &body, int statusCode)
{
    return http::HttpResponse::text(statusCode, QString::fromStdString(body.dump()),
                                    QByteArrayLiteral("application/json; charset=utf-8"));
}

QCoro::Task<db::Json> parseJsonBody(http::HttpRequest request)
{
    const auto tooLarge = [] {
        return BadRequestException(QStringLiteral("Request body too large (max 100KB)"));
    };
    QByteArray bytes;
    if (request.isBodyComplete()) {
        bytes = request.body();
        if (bytes.size() > kMaxJsonBodyBytes)
            throw tooLarge();
    } else {
        while (auto chunk = co_await request.readChunk()) {
            bytes += *chunk;
            if (bytes.size() > kMaxJsonBodyBytes) {
                request.cancelBody();
                throw tooLarge();
            }
        }
    }
    if (bytes.isEmpty())
        co_return db::Json::object();
    if (!isValidUtf8(bytes))
        throw BadRequestException(QStringLiteral("Invalid JSON body"));
    db::Json parsed = db::Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (parsed.is_discarded())
        throw BadRequestException(QStringLiteral("Invalid JSON body"));
    if (!parsed.is_object())
        throw BadRequestException(QStringLiteral("Failed to parse request body"));
    co_return parsed;
}

std::optional<QString> offeredPin(const http::HttpRequest &request)
{
    // The header wins; the query parameter counts only without it.
    if (request.hasHeader("x-pin"))
        return QString::fromUtf8(request.header("x-pin"));
    return request.queryParameter(QStringLiteral("pin"));
}

QString clientKey(const http::HttpRequest &request)
{
    const QHostAddress &address = request.remoteAddress();
    return address.isNull() ? QStringLiteral("unknown") : address.toString();
}

http::Middleware requestLoggingMiddleware()
{
    return [](http::Handler next) -> http::Handler {
        return [next](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
            const QByteArray contentType = request.header("content-type");
            const QHostAddress &from = request.remoteAddress();
            log::debug(QStringLiteral("[HTTP] %1 %2 Content-Type: %3 From: %4")
                           .arg(QString::fromLatin1(request.method()), request.fullPath(),
                                contentType.isEmpty() ? QStringLiteral("none") : QString::fromLatin1(contentType),
                                from.isNull() ? QStringLiteral("unknown") : from.toString()));
            co_return co_await next(std::move(request));
        };
    };
}

http::Middleware corsMiddleware()
{
    return [](http::Handler next) -> http::Handler {
        return [next](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
            if (request.method() == "OPTIONS") {
                http::HttpResponse response = http::HttpResponse::text(200, QString(), QByteArray());
                addCorsHeaders(response);
                co_return response;
            }
            http::HttpResponse response = co_await next(std::move(request));
            addCorsHeaders(response);
            co_return response;
        };
    };
}

http::Middleware errorMiddleware()
{
    return [](http::Handler next) -> http::Handler {
        return [next](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
            try {
                co_return co_await next(request);
            } catch (const BadRequestException &e) {
                co_return jsonError(400, errorBody(e.message()));
            } catch (const http::HttpBodyTooLarge &) {
                co_return jsonError(413, errorBody(QStringLiteral("Request body too large")));
            } catch (const http::HttpBodyError &e) {
                co_return jsonError(e.status(), errorBody(QString::fromUtf8(e.what())));
            } catch (const db::DatabaseError &e) {
                // A write that did not reach the disk (a full disk): the caller hears why.
                log::error(QStringLiteral("Server error: ") + QString::fromUtf8(e.what()));
                co_return jsonError(500, errorBody(QStringLiteral("Not saved: ") + QString::fromUtf8(e.what())));
            } catch (const std::exception &e) {
                log::error(QStringLiteral("Server error: ") + QString::fromUtf8(e.what()));
            } catch (...) {
                log::error(QStringLiteral("Server error: unknown error"));
            }
            co_return jsonError(500, errorBody(QStringLiteral("Internal server error")));
        };
    };
}

http::Middleware pinAuthMiddleware(std::shared_ptr<WebPinCheck> pin, std::shared_ptr<PinLockout> lockout)
{
    return [pin, lockout](http::Handler next) -> http::Handler {
        return [pin, lockout, next](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
            if (request.method() == "OPTIONS" || !request.fullPath().startsWith(QStringLiteral("/api/")) || !pin
                || !pin->isSet()) {
                co_return co_await next(request);
            }
            const QString client = clientKey(request);
            const auto refuse = [](qint64 seconds) {
                db::Json body = errorBody(QStringLiteral("Too many failed attempts"));
                body["retry_after_seconds"] = seconds;
                return jsonError(403, body);
            };
            if (const auto seconds = lockout->lockedFor(client))
                co_return refuse(*seconds);
            const std::optional<QString> offered = offeredPin(request);
            // No PIN at all guesses nothing: it counts for the client alone, and is answered at
            // once even while the station slows the checks.
            if (!offered || offered->isEmpty()) {
                lockout->recordFailure(client);
                co_return jsonError(401, errorBody(QStringLiteral("Invalid PIN")));
            }
            // The PIN known in this run is answered at once; any other entry waits for the
            // verification before it, so the guard has counted every wrong PIN when it
            // decides whether this one is checked. The guard is asked either way: a slowed
            // guard answering a right guess sooner than a wrong one would tell it apart.
            bool known = pin->isKnown(*offered);
            WebPinCheck::Turn turn;
            if (!known) {
                turn = co_await pin->takeTurn();
                known = pin->isKnown(*offered);
            }
            if (const auto seconds = lockout->guard().admit(client))
                co_return refuse(*seconds);
            if (!known) {
                const bool matched = co_await pin->verify(*offered);
                if (!matched) {
                    lockout->recordFailure(client);
                    lockout->guard().recordWrong(client);
                    co_return jsonError(401, errorBody(QStringLiteral("Invalid PIN")));
                }
            }
            // The next entry is verified while this request is served.
            turn = WebPinCheck::Turn();
            lockout->forgive(client);
            lockout->guard().recordRight(client);
            co_return co_await next(request);
        };
    };
}

http::Router buildApiRouter(const ApiContext &context)
{
    http::Router router;
    router.get(QStringLiteral("/api/health"), healthHandler());
    router.mount(QStringLiteral("/api/printers"), printersRoutes(context.printController, context.database));
    router.mount(QStringLiteral("/api/devices"), devicesRoutes(context.devicesController));
    router.mount(QStringLiteral("/api/events"),
                 eventsRoutes(context.eventsController, context.photoController, context.database));
    router.mount(QStringLiteral("/api/auth"), authRoutes(context.apiController));
    router.mount(QStringLiteral("/api/settings"),
                 settingsRoutes(context.printController, context.webServer, context.database));
    SseSources sources;
    sources.apiController = context.apiController;
    sources.devicesController = context.devicesController;
    sources.eventsController = context.eventsController;
    sources.printController = context.printController;
    sources.clientCount = context.sseClientCount;
    sources.setClientCount = context.setSseClientCount;
    sources.pin = context.pin;
    sources.pinChanges = context.pinChanges;
    sources.options = context.sse;
    router.get(QStringLiteral("/api/sse"), sseHandler(std::move(sources)));
    return router;
}

http::Handler buildRequestHandler(PipelineParts parts)
{
    std::shared_ptr<const WebAssets> assets = parts.assets ? parts.assets : std::make_shared<const WebAssets>();
    http::Handler api = parts.api;
    http::Handler inner = [api, assets](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
        if (api) {
            http::HttpResponse response = co_await api(request);
            if (!response.isRouteNotFound())
                co_return response;
        }
        co_return serveStaticFile(*assets, request);
    };
    http::Pipeline pipeline{requestLoggingMiddleware(), corsMiddleware()};
    if (parts.ipp)
        pipeline.add(parts.ipp);
    pipeline.add(hostGuardMiddleware(std::move(parts.hostNames)));
    pipeline.add(errorMiddleware());
    pipeline.add(pinAuthMiddleware(std::move(parts.pin), parts.lockout ? parts.lockout : std::make_shared<PinLockout>()));
    return pipeline.then(std::move(inner));
}

} // namespace halvex
