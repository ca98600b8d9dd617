#include "server/routes/events_routes.h"

#include "sources/events_controller.h"
#include "sources/photo_controller.h"
#include "sources/photo_settings.h"
#include "models/cloud_autoprint_config.h"
#include "models/size_override.h"
#include "server/request_pipeline.h"
#include "server/routes/route_support.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

namespace halvex {
namespace {

using routes::controllerOf;
using routes::errorResponse;
using routes::kReadsBody;
using routes::successResponse;

// What one event's settings may hold, so that no caller grows the database without bound:
// far more size overrides than an event's cameras produce sizes, and a path as long as the
// system allows.
constexpr qsizetype kMaxSizeOverrides = 100;
constexpr qsizetype kMaxMirrorPathLength = 4096;

QList<Event> loadedEvents(const EventsController &events)
{
    return events.events.get().value_or(QList<Event>());
}

std::optional<Event> findLoaded(const EventsController &events, const QString &eventcode)
{
    for (const Event &e : loadedEvents(events))
        if (e.eventcode == eventcode)
            return e;
    return std::nullopt;
}

db::Json eventJson(const Event &event)
{
    db::Json json = db::Json::object();
    json["eventcode"] = event.eventcode.toStdString();
    json["name"] = event.name.toStdString();
    json["photos"] = event.photos;
    json["lastPhoto"] = routes::isoLocal(event.lastPhoto).toStdString();
    return json;
}

db::Json mirrorPathJson(const std::optional<QString> &path)
{
    return path ? db::Json(path->toStdString()) : db::Json(nullptr);
}

http::HttpResponse eventNotFound()
{
    return errorResponse(404, QStringLiteral("Event not found"));
}

// "/" at the start, or a drive letter, ":" and a slash or backslash.
bool isAbsolutePath(const QString &path)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:[/\\\\]"));
    return path.startsWith(QLatin1Char('/')) || drive.match(path).hasMatch();
}

// What the events routes work with.
struct EventsScope
{
    QPointer<EventsController> events;
    QPointer<PhotoController> photos;
    std::shared_ptr<db::Database> db;
    // The per-event settings: these routes read and write them only through it.
    PhotoSettings settings;
};

// The loaded events and their count.
QCoro::Task<http::HttpResponse> getEvents(EventsScope scope, http::HttpRequest)
{
    const EventsController &ec = controllerOf(scope.events);
    db::Json list = db::Json::array();
    for (const Event &e : loadedEvents(ec))
        list.push_back(eventJson(e));
    db::Json body = db::Json::object();
    body["events"] = std::move(list);
    body["count"] = ec.count.get();
    co_return jsonResponse(body);
}

// One loaded event with its stored settings.
QCoro::Task<http::HttpResponse> getEvent(EventsScope scope, http::HttpRequest request)
{
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    const std::optional<Event> event = findLoaded(controllerOf(scope.events), code);
    if (!event)
        co_return eventNotFound();
    const std::optional<QString> mirror = co_await scope.settings.getWebMirrorPath(code);
    db::Json overrides = co_await scope.settings.storedSizeOverrides(code);
    db::Json rule = co_await scope.settings.storedCloudAutoprintRule(code);
    db::Json settings = db::Json::object();
    settings["mirrorPath"] = mirrorPathJson(mirror);
    settings["sizeOverrides"] = std::move(overrides);
    settings["autoprintConfig"] = std::move(rule);
    db::Json body = db::Json::object();
    body["event"] = eventJson(*event);
    body["settings"] = std::move(settings);
    co_return jsonResponse(body);
}

// Deletes a loaded event with its cached file ids and its settings.
QCoro::Task<http::HttpResponse> deleteEvent(EventsScope scope, http::HttpRequest request)
{
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    if (!findLoaded(controllerOf(scope.events), code))
        co_return eventNotFound();
    co_await controllerOf(scope.events).deleteEventAsync(code);
    if (scope.photos)
        scope.photos->clearCachedFileIds(code);
    co_await scope.settings.removeWebMirrorPath(code);
    co_await scope.settings.clearSizeOverrides(code);
    co_await scope.settings.removeCloudAutoprintConfig(code);
    co_return successResponse();
}

// Whether the event is stored; settings are written only for stored events.
QCoro::Task<bool> eventExists(EventsScope scope, QString code)
{
    const bool exists = co_await scope.db->exists(eventsStore, code);
    co_return exists;
}

// The event's cloud auto-print rule, the default one when none is stored.
QCoro::Task<http::HttpResponse> getAutoprintRule(EventsScope scope, http::HttpRequest request)
{
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    db::Json body = db::Json::object();
    body["config"] = co_await scope.settings.storedCloudAutoprintRule(code);
    co_return jsonResponse(body);
}

// Changes the types or the additional copies of the event's cloud auto-print rule.
QCoro::Task<http::HttpResponse> putAutoprintRule(EventsScope scope, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    const bool exists = co_await eventExists(scope, code);  // not in the if: README, Conventions
    if (!exists)
        co_return eventNotFound();
    const bool hasTypes = routes::hasValue(body, "enabledTypes");
    const bool hasCopies = routes::hasValue(body, "additionalCopies");
    if (hasTypes && !body.at("enabledTypes").is_array())
        co_return errorResponse(400, QStringLiteral("enabledTypes must be an array"));
    if (hasCopies && !body.at("additionalCopies").is_number_integer())
        co_return errorResponse(400, QStringLiteral("additionalCopies must be an integer"));
    if (!hasTypes && !hasCopies)
        co_return errorResponse(400, QStringLiteral("enabledTypes or additionalCopies required"));
    std::optional<QStringList> types;
    if (hasTypes) {
        types.emplace();
        for (const auto &element : body.at("enabledTypes")) {
            if (!element.is_string())
                co_return errorResponse(400, QStringLiteral("enabledTypes must be an array of strings"));
            const QString type = QString::fromStdString(element.get<std::string>());
            if (!CloudAutoprintConfig::allTypes.contains(type))
                co_return errorResponse(400, QStringLiteral("Invalid type: %1. Valid types: {%2}")
                                                 .arg(type, CloudAutoprintConfig::allTypes.join(QStringLiteral(", "))));
            if (types->contains(type))
                co_return errorResponse(400, QStringLiteral("enabledTypes lists %1 twice").arg(type));
            types->append(type);
        }
    }
    std::optional<int> copies;
    if (hasCopies) {
        const auto &given = body.at("additionalCopies");
        // Compared as written: a huge number is out of range, not wrapped.
        const bool inRange = given.is_number_unsigned() ? given.get<quint64>() <= 10
                                                        : given.get<qint64>() >= 0 && given.get<qint64>() <= 10;
        if (!inRange)
            co_return errorResponse(400, QStringLiteral("additionalCopies must be between 0 and 10"));
        copies = int(given.get<qint64>());
    }
    db::Json rule = co_await scope.settings.mergeCloudAutoprintRule(code, std::move(types), copies);
    db::Json answer = db::Json::object();
    answer["success"] = true;
    answer["config"] = std::move(rule);
    co_return jsonResponse(answer);
}

// The event's size overrides.
QCoro::Task<http::HttpResponse> getSizeOverrides(EventsScope scope, http::HttpRequest request)
{
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    db::Json body = db::Json::object();
    body["overrides"] = co_await scope.settings.storedSizeOverrides(code);
    co_return jsonResponse(body);
}

// Replaces the event's size overrides.
QCoro::Task<http::HttpResponse> putSizeOverrides(EventsScope scope, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    const bool exists = co_await eventExists(scope, code);  // not in the if: README, Conventions
    if (!exists)
        co_return eventNotFound();
    const auto overrides = body.find("overrides");
    if (overrides == body.end())
        co_return errorResponse(400, QStringLiteral("overrides object is required"));
    if (!overrides->is_object())
        co_return errorResponse(400, QStringLiteral("overrides must be an object"));
    if (overrides->size() > size_t(kMaxSizeOverrides))
        co_return errorResponse(400, QStringLiteral("at most %1 overrides").arg(kMaxSizeOverrides));
    for (auto it = overrides->begin(); it != overrides->end(); ++it) {
        const QString from = QString::fromStdString(it.key());
        if (!it.value().is_string() || !isValidSizeFormat(from)
            || !isValidSizeFormat(QString::fromStdString(it.value().get<std::string>())))
            co_return errorResponse(400, QStringLiteral("Invalid override %1: sizes are width \"x\" height, "
                                                        "optionally followed by \":r\"")
                                             .arg(from.left(40)));
    }
    db::Json entries = *overrides;
    co_await scope.settings.replaceSizeOverrides(code, std::move(entries));
    co_return successResponse();
}

// The event's copy folder set through the browser.
QCoro::Task<http::HttpResponse> getMirrorPath(EventsScope scope, http::HttpRequest request)
{
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    const std::optional<QString> path = co_await scope.settings.getWebMirrorPath(code);
    db::Json body = db::Json::object();
    body["mirrorPath"] = mirrorPathJson(path);
    co_return jsonResponse(body);
}

// Sets the event's copy folder (an existing absolute folder) or clears it.
QCoro::Task<http::HttpResponse> putMirrorPath(EventsScope scope, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const QString code = routes::rawParam(request, QStringLiteral("eventcode"));
    const bool exists = co_await eventExists(scope, code);  // not in the if: README, Conventions
    if (!exists)
        co_return eventNotFound();
    const std::optional<QString> path = routes::optionalText(body, "mirrorPath");
    if (!path || path->isEmpty()) {
        co_await scope.settings.removeWebMirrorPath(code);
        co_return successResponse();
    }
    if (path->size() > kMaxMirrorPathLength)
        co_return errorResponse(400, QStringLiteral("Invalid path: longer than %1 characters").arg(kMaxMirrorPathLength));
    if (path->contains(QStringLiteral("..")))
        co_return errorResponse(400, QStringLiteral("Invalid path: path traversal not allowed"));
    if (!isAbsolutePath(*path))
        co_return errorResponse(400, QStringLiteral("Invalid path: must be an absolute path"));
    if (!QFileInfo(*path).isDir())
        co_return errorResponse(400, QStringLiteral("Directory does not exist"));
    co_await scope.settings.setWebMirrorPath(code, *path);
    co_return successResponse();
}

constexpr auto kRoutes = std::to_array<routes::Route<EventsScope>>({
    {"GET", "/", &getEvents},
    {"GET", "/:eventcode", &getEvent},
    {"DELETE", "/:eventcode", &deleteEvent},
    {"GET", "/:eventcode/autoprint", &getAutoprintRule},
    {"PUT", "/:eventcode/autoprint", &putAutoprintRule, kReadsBody},
    {"GET", "/:eventcode/size-overrides", &getSizeOverrides},
    {"PUT", "/:eventcode/size-overrides", &putSizeOverrides, kReadsBody},
    {"GET", "/:eventcode/mirror-path", &getMirrorPath},
    {"PUT", "/:eventcode/mirror-path", &putMirrorPath, kReadsBody},
});

} // namespace

http::Router eventsRoutes(EventsController *eventsController, PhotoController *photoController,
                          std::shared_ptr<db::Database> database)
{
    PhotoSettings settings(database);
    return routes::routerOf(EventsScope{eventsController, photoController, std::move(database), std::move(settings)},
                            kRoutes);
}

} // namespace halvex
