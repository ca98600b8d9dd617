#pragma once

// Small helpers the REST route families share: the route table a family's router is built
// from, the controller a route works with, error answers, path parameters, member reading
// with the JSON types a route expects, and the time and margin forms the API uses.

#include "db/database.h"
#include "models/margin_config.h"
#include "server/http/http_request.h"
#include "server/http/http_response.h"
#include "server/http/router.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvex::routes {

// A member of the wrong JSON type, or a controller that is gone: the error mapping answers
// 500 "Internal server error" and logs the text.
class RouteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The controller a route works with; RouteError when it is gone (the station is closing).
template<typename Controller>
[[nodiscard]] Controller &controllerOf(const QPointer<Controller> &controller)
{
    if (!controller)
        throw RouteError(std::string("the ") + Controller::staticMetaObject.className() + " is gone");
    return *controller;
}

// One route of a family: method, path pattern and the handler, which gets the family's scope
// (the controllers and store it works with) with each request.
template<typename Scope>
struct Route
{
    const char *method;
    const char *pattern;
    QCoro::Task<http::HttpResponse> (*handler)(Scope scope, http::HttpRequest request);
    // The handler reads its JSON body itself (parseJsonBody streams it).
    bool readsBody = false;
};

// For Route::readsBody.
inline constexpr bool kReadsBody = true;

// The family's router: the table's routes in its order (the order patterns are tried in).
template<typename Scope, std::size_t N>
[[nodiscard]] http::Router routerOf(const Scope &scope, const std::array<Route<Scope>, N> &table)
{
    http::Router router;
    for (const Route<Scope> &route : table) {
        const auto handler = route.handler;
        router.add(route.method, QString::fromLatin1(route.pattern),
                   [scope, handler](http::HttpRequest request) { return handler(scope, std::move(request)); },
                   http::RouteOptions{.streamBody = route.readsBody});
    }
    return router;
}

// {"error": message} with the status.
[[nodiscard]] http::HttpResponse errorResponse(int status, const QString &message);
// {"success": true}
[[nodiscard]] http::HttpResponse successResponse();

// A path parameter with its percent-encoding undone.
[[nodiscard]] QString decodedParam(const http::HttpRequest &request, const QString &name);
// A path parameter exactly as it arrived.
[[nodiscard]] QString rawParam(const http::HttpRequest &request, const QString &name);

// Whether the member is there and not null.
[[nodiscard]] bool hasValue(const db::Json &body, const char *member);
// The member as text; none when absent or null; RouteError for any other type.
[[nodiscard]] std::optional<QString> optionalText(const db::Json &body, const char *member);
// The member as a bool; none when absent or null; RouteError for any other type.
[[nodiscard]] std::optional<bool> optionalBool(const db::Json &body, const char *member);

// A whole number as such, any other value through its text form ("7000", " 42"); none when
// that is no decimal integer within the range of int.
[[nodiscard]] std::optional<int> integerOrText(const db::Json &value);

// ISO-8601 text of a local time without zone designator ("2026-05-01T10:00:00.123").
[[nodiscard]] QString isoLocal(const QDateTime &time);
[[nodiscard]] QString isoLocalNow();

// {"margins": {"isSimpleMode", the eleven fields (null when unset)}}
[[nodiscard]] db::Json marginsJson(const MarginConfig &margins);

[[nodiscard]] db::Json textArray(const QStringList &texts);

} // namespace halvex::routes
