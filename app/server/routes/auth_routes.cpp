#include "server/routes/auth_routes.h"

#include "sources/pellora_api_controller.h"
#include "server/request_pipeline.h"
#include "server/routes/route_support.h"

#include <QPointer>

namespace halvex {
namespace {

using routes::controllerOf;
using routes::errorResponse;
using routes::kReadsBody;

template<typename T>
db::Json orNull(const std::optional<T> &value)
{
    return value ? db::Json(*value) : db::Json(nullptr);
}

db::Json userJson(const std::optional<User> &user)
{
    if (!user)
        return nullptr;
    db::Json json = db::Json::object();
    json["id"] = orNull(user->id);
    json["name"] = user->name ? db::Json(user->name->toStdString()) : db::Json(nullptr);
    json["email"] = user->email ? db::Json(user->email->toStdString()) : db::Json(nullptr);
    return json;
}

// The loaded user, or null while it loads, after a failure or when there is none.
db::Json currentUserJson(const PelloraApiController &api)
{
    if (api.user.state() != ResourceState::ready || !api.user.value())
        return nullptr;
    return userJson(*api.user.value());
}

db::Json watchingJson(const PelloraApiController &api)
{
    return routes::textArray(api.watchingEventcodes());
}

QString textOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

using Api = QPointer<PelloraApiController>;

// The account's state: signed in or not, the user and the cloud's address.
QCoro::Task<http::HttpResponse> getStatus(Api api, http::HttpRequest)
{
    const PelloraApiController &pc = controllerOf(api);
    db::Json body = db::Json::object();
    body["isAuthenticated"] = pc.isAuthenticated.get();
    body["user"] = currentUserJson(pc);
    const bool hasUrl = pc.apiUrl.state() == ResourceState::ready && pc.apiUrl.value();
    body["apiUrl"] = hasUrl ? db::Json(pc.apiUrl.value()->toStdString()) : db::Json(nullptr);
    co_return jsonResponse(body);
}

// Signs in with email and password; a refusal is 401 with the cloud's reason.
QCoro::Task<http::HttpResponse> postLogin(Api api, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const std::optional<QString> email = routes::optionalText(body, "email");
    const std::optional<QString> password = routes::optionalText(body, "password");
    if (!email || email->isEmpty())
        co_return errorResponse(400, QStringLiteral("email is required"));
    if (!password || password->isEmpty())
        co_return errorResponse(400, QStringLiteral("password is required"));
    std::optional<QString> failure;
    std::optional<QString> refused;
    try {
        refused = co_await controllerOf(api).loginAsync(*email, *password);
        if (!refused)
            co_await controllerOf(api).user.refresh();
    } catch (const std::exception &e) {
        failure = textOf(e);
    }
    if (failure)
        co_return errorResponse(500, QStringLiteral("Login failed: ") + *failure);
    if (refused)
        co_return errorResponse(401, *refused);
    db::Json answer = db::Json::object();
    answer["success"] = true;
    answer["user"] = currentUserJson(controllerOf(api));
    co_return jsonResponse(answer);
}

// Signs out.
QCoro::Task<http::HttpResponse> postLogout(Api api, http::HttpRequest)
{
    std::optional<QString> failure;
    try {
        co_await controllerOf(api).logoutAsync();
    } catch (const std::exception &e) {
        failure = textOf(e);
    }
    if (failure)
        co_return errorResponse(500, QStringLiteral("Logout failed: ") + *failure);
    co_return routes::successResponse();
}

// The codes of the watched events.
QCoro::Task<http::HttpResponse> getWatching(Api api, http::HttpRequest)
{
    db::Json body = db::Json::object();
    body["watching"] = watchingJson(controllerOf(api));
    co_return jsonResponse(body);
}

// Watches the event or stops watching it.
QCoro::Task<http::HttpResponse> putWatching(Api api, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const std::optional<bool> watch = routes::optionalBool(body, "watch");
    if (!watch)
        co_return errorResponse(400, QStringLiteral("watch (boolean) is required"));
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    try {
        PelloraApiController &pc = controllerOf(api);
        if (*watch != pc.watchingEventcodes().contains(code))
            pc.toggleWatchingEvent(code);
        db::Json answer = db::Json::object();
        answer["success"] = true;
        answer["watching"] = watchingJson(pc);
        co_return jsonResponse(answer);
    } catch (const std::exception &e) {
        co_return errorResponse(500, QStringLiteral("Failed to update watching: ") + textOf(e));
    }
}

// The cloud's events matching the query, for a signed-in account.
QCoro::Task<http::HttpResponse> postSearchEvents(Api api, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const std::optional<QString> query = routes::optionalText(body, "query");
    if (!query || query->isEmpty())
        co_return errorResponse(400, QStringLiteral("query is required"));
    if (!controllerOf(api).isAuthenticated.get())
        co_return errorResponse(401, QStringLiteral("Not authenticated"));
    std::optional<QString> failure;
    QList<Event> found;
    try {
        found = co_await controllerOf(api).searchEventsAsync(*query);
    } catch (const std::exception &e) {
        failure = textOf(e);
    }
    if (failure)
        co_return errorResponse(500, QStringLiteral("Search failed: ") + *failure);
    db::Json list = db::Json::array();
    for (const Event &e : found) {
        db::Json json = db::Json::object();
        json["eventcode"] = e.eventcode.toStdString();
        json["name"] = e.name.toStdString();
        list.push_back(std::move(json));
    }
    db::Json answer = db::Json::object();
    answer["events"] = std::move(list);
    co_return jsonResponse(answer);
}

constexpr auto kRoutes = std::to_array<routes::Route<Api>>({
    {"GET", "/status", &getStatus},
    {"POST", "/login", &postLogin, kReadsBody},
    {"POST", "/logout", &postLogout},
    {"GET", "/watching", &getWatching},
    {"PUT", "/watching/:eventcode", &putWatching, kReadsBody},
    {"POST", "/search-events", &postSearchEvents, kReadsBody},
});

} // namespace

http::Router authRoutes(PelloraApiController *apiController)
{
    return routes::routerOf(Api(apiController), kRoutes);
}

} // namespace halvex
