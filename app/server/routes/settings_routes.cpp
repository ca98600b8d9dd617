#include "server/routes/settings_routes.h"

#include "printing/print_controller.h"
#include "server/request_pipeline.h"
#include "server/routes/printers_routes.h"
#include "server/routes/route_support.h"
#include "server/web_server_controller.h"

#include <QPointer>
#include <qcoro/qcorotimer.h>

namespace halvex {
namespace {

using routes::errorResponse;
using routes::RouteError;
using routes::successResponse;

PrintController &controllerOf(const QPointer<PrintController> &print)
{
    if (!print)
        throw RouteError("the print controller is gone");
    return *print;
}

// Read from the store on every request, not from the controller's signals.
QCoro::Task<db::Json> serverJson(std::shared_ptr<db::Database> db)
{
    const db::Value port = co_await db->get(WebServerController::settingsStore, WebServerController::portKey);
    const db::Value pin = co_await db->get(WebServerController::settingsStore, WebServerController::pinKey);
    db::Json json = db::Json::object();
    json["port"] = port && port->is_number() ? *port : db::Json(WebServerController::kDefaultPort);
    json["pinEnabled"] = bool(pin);
    co_return json;
}

} // namespace

bool isValidWebPin(const QString &pin)
{
    if (pin.size() < 4 || pin.size() > 6)
        return false;
    for (const QChar c : pin)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

http::Handler healthHandler()
{
    return [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        db::Json body = db::Json::object();
        body["status"] = "ok";
        body["timestamp"] = routes::isoLocalNow().toStdString();
        co_return jsonResponse(body);
    };
}

http::Router settingsRoutes(PrintController *printController, WebServerController *webServer,
                            std::shared_ptr<db::Database> database)
{
    QPointer<PrintController> print(printController);
    QPointer<WebServerController> web(webServer);
    std::shared_ptr<db::Database> db = std::move(database);
    const http::RouteOptions readsBody{.streamBody = true};
    http::Router router;

    router.get(QStringLiteral("/"), [print, db](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        db::Json server = co_await serverJson(db);
        const PrintController &pc = controllerOf(print);
        db::Json body = db::Json::object();
        body["autoprint"] = pc.autoprint.get();
        body["debugMode"] = pc.debugMode.get();
        body["quickStartSeen"] = pc.quickStartSeen.get();
        body["server"] = std::move(server);
        co_return jsonResponse(body);
    });

    router.get(QStringLiteral("/autoprint"), [print](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        db::Json body = db::Json::object();
        body["autoprint"] = controllerOf(print).autoprint.get();
        co_return jsonResponse(body);
    });

    router.put(QStringLiteral("/autoprint"), [print](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
        const db::Json body = co_await parseJsonBody(request);
        const std::optional<bool> enabled = routes::optionalBool(body, "enabled");
        if (!enabled)
            co_return errorResponse(400, QStringLiteral("enabled is required"));
        PrintController &pc = controllerOf(print);
        pc.autoprint.set(*enabled);
        db::Json answer = db::Json::object();
        answer["success"] = true;
        answer["autoprint"] = pc.autoprint.get();
        co_return jsonResponse(answer);
    }, readsBody);

    router.get(QStringLiteral("/margins"), routes::getDefaultMargins(printController));
    router.put(QStringLiteral("/margins"), routes::putDefaultMargins(printController), readsBody);

    router.get(QStringLiteral("/server"), [db](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        co_return jsonResponse(co_await serverJson(db));
    });

    router.put(QStringLiteral("/server"), [web](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
        const db::Json body = co_await parseJsonBody(request);
        if (!web)
            throw RouteError("the web server is gone");
        if (const auto port = body.find("port"); port != body.end()) {
            const std::optional<int> value = port->is_null() ? std::nullopt : routes::integerOrText(*port);
            if (!value || *value < 1 || *value > 65535)
                co_return errorResponse(400, QStringLiteral("Invalid port number"));
            // A new port restarts the server, which cuts this very connection. The restart
            // waits for the next turn of the event loop: the body may have been read inside the
            // connection's own processing, which must not see its server deleted under it.
            if (*value != web->port.get()) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                if (!web)
                    throw RouteError("the web server is gone");
            }
            co_await web->setPortAsync(*value);
            if (!web)
                throw RouteError("the web server is gone");
        }
        if (body.contains("pin")) {
            const std::optional<QString> pin = routes::optionalText(body, "pin");
            if (!pin || pin->isEmpty()) {
                co_await web->setPinAsync(std::nullopt);
            } else {
                if (!isValidWebPin(*pin))
                    co_return errorResponse(400, QStringLiteral("PIN must be 4-6 digits"));
                co_await web->setPinAsync(*pin);
            }
        }
        co_return successResponse();
    }, readsBody);

    router.get(QStringLiteral("/version"), [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        db::Json body = db::Json::object();
        body["version"] = "1.0.0";
        body["build"] = "32";
        co_return jsonResponse(body);
    });

    router.post(QStringLiteral("/quick-start-seen"), [print](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        controllerOf(print).quickStartSeen.set(true);
        co_return successResponse();
    });

    return router;
}

} // namespace halvex
