#include "server/routes/settings_routes.h"

#include "printing/print_controller.h"
#include "server/request_pipeline.h"
#include "server/routes/route_support.h"
#include "server/web_server_controller.h"

#include <QPointer>
#include <qcoro/qcorotimer.h>

namespace halvex {
namespace {

using routes::controllerOf;
using routes::errorResponse;
using routes::kReadsBody;
using routes::RouteError;
using routes::successResponse;

// The chosen port and the PIN are read from the store on every request. With no port chosen,
// the port is the one the server serves on (a start does not store it).
QCoro::Task<db::Json> serverJson(std::shared_ptr<db::Database> db, QPointer<WebServerController> web)
{
    const db::Value port = co_await db->get(WebServerController::settingsStore, WebServerController::portKey);
    const db::Value pin = co_await db->get(WebServerController::settingsStore, WebServerController::pinKey);
    const int serving = web ? web->port.get() : WebServerController::kDefaultPort;
    db::Json json = db::Json::object();
    json["port"] = port && port->is_number() ? *port : db::Json(serving);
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

namespace routes {

QCoro::Task<http::HttpResponse> getDefaultMargins(QPointer<PrintController> print, http::HttpRequest)
{
    co_return jsonResponse(marginsJson(controllerOf(print).defaultMargins.get()));
}

QCoro::Task<http::HttpResponse> putDefaultMargins(QPointer<PrintController> print, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    if (!hasValue(body, "margins"))
        co_return errorResponse(400, QStringLiteral("margins object is required"));
    MarginConfig margins = MarginConfig::fromJson(body.at("margins"));
    co_await controllerOf(print).setDefaultMarginsAsync(std::move(margins));
    co_return successResponse();
}

} // namespace routes

namespace {

// What the settings routes work with.
struct SettingsScope
{
    QPointer<PrintController> print;
    QPointer<WebServerController> web;
    std::shared_ptr<db::Database> db;
};

// All settings at once: auto-print, debug mode, quick start flag and the web server's.
QCoro::Task<http::HttpResponse> getSettings(SettingsScope scope, http::HttpRequest)
{
    db::Json server = co_await serverJson(scope.db, scope.web);
    const PrintController &pc = controllerOf(scope.print);
    db::Json body = db::Json::object();
    body["autoprint"] = pc.autoprint.get();
    body["debugMode"] = pc.debugMode.get();
    body["quickStartSeen"] = pc.quickStartSeen.get();
    body["server"] = std::move(server);
    co_return jsonResponse(body);
}

// Whether auto-print is on.
QCoro::Task<http::HttpResponse> getAutoprint(SettingsScope scope, http::HttpRequest)
{
    db::Json body = db::Json::object();
    body["autoprint"] = controllerOf(scope.print).autoprint.get();
    co_return jsonResponse(body);
}

// Turns auto-print on or off.
QCoro::Task<http::HttpResponse> putAutoprint(SettingsScope scope, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const std::optional<bool> enabled = routes::optionalBool(body, "enabled");
    if (!enabled)
        co_return errorResponse(400, QStringLiteral("enabled is required"));
    co_await controllerOf(scope.print).setAutoprintAsync(*enabled);
    db::Json answer = db::Json::object();
    answer["success"] = true;
    answer["autoprint"] = controllerOf(scope.print).autoprint.get();
    co_return jsonResponse(answer);
}

QCoro::Task<http::HttpResponse> getMargins(SettingsScope scope, http::HttpRequest request)
{
    return routes::getDefaultMargins(scope.print, std::move(request));
}

QCoro::Task<http::HttpResponse> putMargins(SettingsScope scope, http::HttpRequest request)
{
    return routes::putDefaultMargins(scope.print, std::move(request));
}

// The web server's port and whether a PIN is set.
QCoro::Task<http::HttpResponse> getServer(SettingsScope scope, http::HttpRequest)
{
    co_return jsonResponse(co_await serverJson(scope.db, scope.web));
}

// Changes the web server's port or PIN (none or empty clears it).
QCoro::Task<http::HttpResponse> putServer(SettingsScope scope, http::HttpRequest request)
{
    const QPointer<WebServerController> &web = scope.web;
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
        // A port that cannot be bound is refused with its reason; the station stays where it is.
        std::optional<QString> refusal;
        try {
            co_await web->setPortAsync(*value);
        } catch (const PortUnavailableError &e) {
            refusal = QString::fromUtf8(e.what());
        }
        if (refusal)
            co_return errorResponse(400, *refusal);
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
}

// The version pair.
QCoro::Task<http::HttpResponse> getVersion(SettingsScope, http::HttpRequest)
{
    db::Json body = db::Json::object();
    body["version"] = "1.0.0";
    body["build"] = "32";
    co_return jsonResponse(body);
}

// Notes that the quick start was seen.
QCoro::Task<http::HttpResponse> postQuickStartSeen(SettingsScope scope, http::HttpRequest)
{
    co_await controllerOf(scope.print).setQuickStartSeenAsync(true);
    co_return successResponse();
}

constexpr auto kRoutes = std::to_array<routes::Route<SettingsScope>>({
    {"GET", "/", &getSettings},
    {"GET", "/autoprint", &getAutoprint},
    {"PUT", "/autoprint", &putAutoprint, kReadsBody},
    {"GET", "/margins", &getMargins},
    {"PUT", "/margins", &putMargins, kReadsBody},
    {"GET", "/server", &getServer},
    {"PUT", "/server", &putServer, kReadsBody},
    {"GET", "/version", &getVersion},
    {"POST", "/quick-start-seen", &postQuickStartSeen},
});

} // namespace

http::Router settingsRoutes(PrintController *printController, WebServerController *webServer,
                            std::shared_ptr<db::Database> database)
{
    return routes::routerOf(SettingsScope{printController, webServer, std::move(database)}, kRoutes);
}

} // namespace halvex
