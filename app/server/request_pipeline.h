#pragma once

// The web server's handler chain, outermost first: request log, CORS, the IPP endpoint,
// error mapping, the PIN check, then the REST router with the browser interface's files
// behind it. Also the two helpers every REST route uses, jsonResponse and parseJsonBody.

#include "db/database.h"
#include "server/http/http_handler.h"
#include "server/http/router.h"
#include "server/pin_lockout.h"
#include "server/web_pin_check.h"
#include "server/routes/sse_handler.h"
#include "server/static_files.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace halvex {

class DevicesController;
class EventsController;
class PelloraApiController;
class PhotoController;
class PrintController;
class WebServerController;

// A request the client got wrong; answered 400 with {"error": message}.
class BadRequestException : public std::runtime_error
{
public:
    explicit BadRequestException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    [[nodiscard]] const QString &message() const { return m_message; }

private:
    QString m_message;
};

// JSON bodies above this many bytes are refused.
inline constexpr qint64 kMaxJsonBodyBytes = 102'400;

// The JSON text of the value (members in insertion order) as "application/json; charset=utf-8".
[[nodiscard]] http::HttpResponse jsonResponse(const db::Json &body, int statusCode = 200);
// The request body as a JSON object: empty body gives {}; throws BadRequestException for a
// body over 100 KB, bytes that are not UTF-8 JSON, and JSON that is not an object. A route
// that streams its body (RouteOptions::streamBody) stops reading at the limit; otherwise the
// router has read the body already, up to its own limit.
QCoro::Task<db::Json> parseJsonBody(http::HttpRequest request);

// The PIN a request offers: its "X-Pin" header, or only without one its "pin" query parameter.
[[nodiscard]] std::optional<QString> offeredPin(const http::HttpRequest &request);

// The client's key in the lock-out table: its IP address, or "unknown".
[[nodiscard]] QString clientKey(const http::HttpRequest &request);

[[nodiscard]] http::Middleware requestLoggingMiddleware();
[[nodiscard]] http::Middleware corsMiddleware();
[[nodiscard]] http::Middleware errorMiddleware();
// Guards "/api/..." with the web PIN (none set: no guard).
[[nodiscard]] http::Middleware pinAuthMiddleware(std::shared_ptr<WebPinCheck> pin, std::shared_ptr<PinLockout> lockout);

// What the REST routes work with. Pointers may be null where a controller does not exist.
struct ApiContext {
    PelloraApiController *apiController = nullptr;
    std::shared_ptr<db::Database> database;
    DevicesController *devicesController = nullptr;
    EventsController *eventsController = nullptr;
    PhotoController *photoController = nullptr;
    PrintController *printController = nullptr;
    WebServerController *webServer = nullptr;
    std::function<int()> sseClientCount;
    std::function<void(int)> setSseClientCount;
    // The web PIN and the signal that tells of its changes (event streams end on a new PIN).
    std::shared_ptr<WebPinCheck> pin;
    SignalBase *pinChanges = nullptr;
    SseOptions sse;
};

// The REST router: "/api/health", then the families mounted under "/api/printers",
// "/api/devices", "/api/events", "/api/auth", "/api/settings", and "/api/sse".
[[nodiscard]] http::Router buildApiRouter(const ApiContext &context);

struct PipelineParts {
    http::Middleware ipp;
    std::shared_ptr<WebPinCheck> pin;
    std::shared_ptr<PinLockout> lockout;
    http::Handler api;
    std::shared_ptr<const WebAssets> assets;
    // This computer's names that "/api" requests may address besides its host name,
    // "localhost" and IP literals (the host label).
    std::function<QStringList()> hostNames;
};

// The whole chain: request log, CORS, IPP, the Host and Origin guard of "/api", error
// mapping, PIN check, then the router. Requests no route serves get the browser interface's files.
[[nodiscard]] http::Handler buildRequestHandler(PipelineParts parts);

} // namespace halvex
