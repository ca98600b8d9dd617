#include "sources/events_controller.h"

#include "sources/pellora_api_controller.h"
#include "models/cloud_autoprint_config.h"
#include "models/photo.h"
#include "models/size_override.h"
#include "platform/log.h"
#include "platform/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QStandardPaths>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace halvex {

using db::Json;

namespace {

db::Finder allEvents()
{
    return db::Finder{};
}

Json parseObject(const QByteArray &body)
{
    Json json = Json::parse(body.constData(), body.constData() + body.size());
    if (!json.is_object())
        throw std::invalid_argument("answer is not a JSON object");
    return json;
}

QString requiredText(const Json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QString defaultDataFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
        .filePath(QStringLiteral("pellora"));
}

EventsController::EventsController(PelloraApiController *apiController, std::shared_ptr<db::Database> db,
                                   QString dataFolder)
    : finder(allEvents())
    , m_api(apiController)
    , m_db(db)
    , m_settings(db)
    , m_dataFolder(dataFolder.isEmpty() ? defaultDataFolder() : QDir::cleanPath(QDir(dataFolder).absolutePath()))
    , m_network(std::make_unique<QNetworkAccessManager>())
{
    forwardNotifications();
}

EventsController::~EventsController() = default;

QCoro::Task<std::unique_ptr<EventsController>> EventsController::create(PelloraApiController *apiController,
                                                                       std::shared_ptr<db::Database> db,
                                                                       QString dataFolder)
{
    std::unique_ptr<EventsController> controller(
        new EventsController(apiController, std::move(db), std::move(dataFolder)));
    EventsController *self = controller.get();
    // External-source passwords that an earlier installation kept in the database move to the
    // credential store before anything reads them; a locked store only postpones that.
    try {
        co_await self->m_settings.migrateExternalSourcePasswords();
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Failed to move external-source passwords: ") + QString::fromUtf8(e.what()),
                   QStringLiteral("events_controller@create"));
    }
    // The first load starts at once (not awaited) and again whenever the query is set.
    self->m_finderEffect = writeBack(self->finder, self, [self](const db::Finder &query) {
        QCoro::connect(self->reload(query), self, []() {});
    });
    co_return controller;
}

void EventsController::dispose()
{
    QObject::disconnect(m_finderEffect);
}

std::optional<QString> EventsController::eventFolder(const QString &eventcode) const
{
    if (!isSafePathComponent(eventcode))
        return std::nullopt;
    return QDir(m_dataFolder).filePath(eventcode);
}

void EventsController::get(int pageSize, int page)
{
    db::Finder query;
    query.limit = pageSize;
    query.offset = pageSize * page;
    // Records come in ascending key order, and the key is the event code.
    finder.set(std::move(query));
}

QCoro::Task<void> EventsController::refreshAsync()
{
    co_await reload(finder.get());
}

QCoro::Task<void> EventsController::reload(db::Finder query)
{
    QPointer<EventsController> self(this);
    auto db = m_db;
    const auto records = co_await db->find(eventsStore, query);
    QList<Event> list;
    for (const auto &record : records) {
        const auto code = record.value->find("eventcode");
        if (!record.value->is_object() || code == record.value->end() || code->is_null())
            continue;
        list << Event::fromMap(*record.value);
    }
    const int total = co_await db->count(eventsStore);
    if (!self)
        co_return;
    events.set(std::move(list));
    count.set(total);
}

QCoro::Task<void> EventsController::update(QString eventcode, Json members)
{
    QPointer<EventsController> self(this);
    auto db = m_db;
    co_await db->put(eventsStore, eventcode, std::move(members), true);
    if (!self)
        co_return;
    co_await reload(finder.get());
}

QCoro::Task<void> EventsController::putNewEvent(Event event)
{
    QPointer<EventsController> self(this);
    auto db = m_db;
    co_await db->put(eventsStore, event.eventcode, event.toMap());
    if (!self)
        co_return;
    co_await reload(finder.get());
}

QCoro::Task<void> EventsController::deleteEventAsync(QString eventcode)
{
    QPointer<EventsController> self(this);
    auto db = m_db;

    if (m_api && m_api->watchingEventcodes().contains(eventcode)) {
        m_api->toggleWatchingEvent(eventcode);
        // Give a cloud poll under way the time to notice before its records go.
        QTimer wait;
        wait.setSingleShot(true);
        wait.setTimerType(Qt::PreciseTimer);
        wait.start(unwatchDelay);
        co_await qCoro(wait).waitForTimeout();
        if (!self)
            co_return;
    }

    co_await m_settings.forgetEvent(eventcode);

    db::Finder photosOfEvent;
    photosOfEvent.filter = db::Filter::equals(QStringLiteral("eventcode"), eventcode.toStdString());
    co_await db->remove(photosStore, photosOfEvent);
    co_await db->remove(eventsStore, eventcode);
    if (!self)
        co_return;

    // Only a single path component below the data folder is ever removed.
    if (const auto folder = eventFolder(eventcode)) {
        const QFileInfo info(*folder);
        if (info.isSymLink()) {
            // Remove the link itself, never what it points at.
            QFile::remove(*folder);
        } else if (info.isDir()) {
            QDir(*folder).removeRecursively();
        }
    } else {
        log::info(QStringLiteral("Not removing a folder for event code \"") + eventcode + QStringLiteral("\""),
                  QStringLiteral("events_controller@delete"));
    }

    QCoro::connect(reload(finder.get()), this, []() {});
}

QCoro::Task<void> EventsController::ensureFromCloudAsync(QString eventcode)
{
    QPointer<EventsController> self(this);
    auto db = m_db;
    try {
        if (!m_api || !m_api->authState.get())
            co_return;
        const bool known = co_await db->exists(eventsStore, eventcode);  // not in the if: README, Conventions
        if (known)
            co_return;
        if (!self || !m_api)
            co_return;
        if (!isSafePathComponent(eventcode))
            throw std::invalid_argument("Invalid event code");
        const QString base = m_api->currentApiUrl();
        if (base.isEmpty())
            throw std::runtime_error("No cloud address");
        QUrl url(base + QStringLiteral("/api/events/") + QString::fromLatin1(QUrl::toPercentEncoding(eventcode)),
                 QUrl::StrictMode);
        QNetworkRequest request = makeNetworkRequest(url, requestTimeoutMs, true);
        if (const auto token = m_api->accessToken())
            request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        const HttpAnswer answer = co_await sendRequest(*m_network, request, "GET");
        if (!self)
            co_return;
        const Json json = parseObject(answer.body);
        const auto data = json.find("data");
        if (data == json.end() || !data->is_object())
            throw std::invalid_argument("\"data\" is not an object");
        const CloudEventResponse response = CloudEventResponse::fromMap(*data);
        co_await putNewEvent(Event(response.eventcode, response.name));
    } catch (const std::exception &e) {
        log::error(QString::fromUtf8(e.what()), QStringLiteral("events_controller@ensureFromCloud"));
    }
}

QCoro::Task<void> EventsController::ensureFromDevice(Device device, QString eventcode)
{
    QPointer<EventsController> self(this);
    auto db = m_db;
    try {
        const bool known = co_await db->exists(eventsStore, eventcode);  // not in the if: README, Conventions
        if (known)
            co_return;
        if (!self)
            co_return;
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(device.host);
        url.setPort(device.port);
        url.setPath(QStringLiteral("/event"));
        // The companion protocol is plain HTTP on the local network.
        const QNetworkRequest request = makeNetworkRequest(url, requestTimeoutMs, false);
        const HttpAnswer answer = co_await sendRequest(*m_network, request, "GET");
        if (!self)
            co_return;
        const Json json = parseObject(answer.body);
        const QString name = requiredText(json, "name");
        const QString code = requiredText(json, "code");
        if (const auto ts = json.find("timestamp"); ts == json.end() || !ts->is_number_integer())
            throw std::invalid_argument("\"timestamp\" is not an integer");
        co_await putNewEvent(Event(code, name));
    } catch (const std::exception &e) {
        log::error(QString::fromUtf8(e.what()), QStringLiteral("events_controller@ensureFromDevice"));
    }
}

QCoro::Task<void> EventsController::ensureAirPrint()
{
    auto db = m_db;
    const bool known = co_await db->exists(eventsStore, airprintEventcode);  // not in the if: README, Conventions
    if (known)
        co_return;
    co_await putNewEvent(Event(airprintEventcode, airprintEventName));
}

} // namespace halvex
