// The events controller as the views see it: the page of events as plain objects, the
// operations and the per-event photo settings answering a PendingOperation.

#include "sources/events_controller.h"

#include "platform/qml_values.h"

#include <QDateTime>

namespace halvex {

namespace {

QVariant optionalText(const std::optional<QString> &text)
{
    return text ? QVariant(*text) : QVariant();
}

QVariant textMapVariant(const QMap<QString, QString> &map)
{
    QVariantMap result;
    for (auto it = map.begin(); it != map.end(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

} // namespace

void EventsController::forwardNotifications()
{
    connect(&events, &SignalBase::changed, this, &EventsController::eventsChanged);
    connect(&count, &SignalBase::changed, this, &EventsController::countChanged);
    connect(&finder, &SignalBase::changed, this, &EventsController::finderChanged);
}

QVariant EventsController::eventsValue() const
{
    const auto &page = events.get();
    if (!page)
        return {};
    QVariantList list;
    for (const Event &event : *page)
        list.append(toVariant(event.toMap()));
    return list;
}

int EventsController::page() const
{
    const db::Finder &current = finder.get();
    const int size = current.limit.value_or(0);
    return size > 0 ? current.offset.value_or(0) / size : 0;
}

PendingOperation *EventsController::refresh()
{
    return PendingOperation::start(this, refreshAsync());
}

PendingOperation *EventsController::update(const QString &eventcode, const QVariantMap &members)
{
    return PendingOperation::start(this, update(eventcode, toJson(QVariant(members))));
}

PendingOperation *EventsController::deleteEvent(const QString &eventcode)
{
    return PendingOperation::start(this, deleteEventAsync(eventcode));
}

PendingOperation *EventsController::ensureFromCloud(const QString &eventcode)
{
    return PendingOperation::start(this, ensureFromCloudAsync(eventcode));
}

QString EventsController::eventFolderPath(const QString &eventcode) const
{
    return eventFolder(eventcode).value_or(QString());
}

PendingOperation *EventsController::getSizeOverrides(const QString &eventcode)
{
    return PendingOperation::start(this, m_settings.getSizeOverrides(eventcode), textMapVariant);
}

PendingOperation *EventsController::setSizeOverride(const QString &eventcode, const QString &from, const QString &to)
{
    return PendingOperation::start(this, m_settings.setSizeOverride(eventcode, from, to));
}

PendingOperation *EventsController::removeSizeOverride(const QString &eventcode, const QString &from)
{
    return PendingOperation::start(this, m_settings.removeSizeOverride(eventcode, from));
}

PendingOperation *EventsController::clearSizeOverrides(const QString &eventcode)
{
    return PendingOperation::start(this, m_settings.clearSizeOverrides(eventcode));
}

PendingOperation *EventsController::getMirrorPath(const QString &eventcode)
{
    return PendingOperation::start(this, m_settings.getMirrorPath(eventcode), optionalText);
}

PendingOperation *EventsController::setMirrorPath(const QString &eventcode, const QString &path)
{
    return PendingOperation::start(
        this, m_settings.setMirrorPath(eventcode, path.isEmpty() ? std::nullopt : std::optional<QString>(path)));
}

PendingOperation *EventsController::getExternalSource(const QString &eventcode)
{
    return PendingOperation::start(this, m_settings.getExternalSource(eventcode),
                                   [](const std::optional<db::Json> &record) {
                                       if (!record)
                                           return QVariant();
                                       db::Json shown = *record;
                                       if (shown.is_object())
                                           shown.erase("password");
                                       return toVariant(shown);
                                   });
}

PendingOperation *EventsController::setExternalSource(const QString &eventcode, bool enabled, const QString &password,
                                                      const QString &url)
{
    return PendingOperation::start(this, m_settings.setExternalSource(eventcode, enabled, password, url));
}

PendingOperation *EventsController::removeExternalSource(const QString &eventcode)
{
    return PendingOperation::start(this, m_settings.removeExternalSource(eventcode));
}

PendingOperation *EventsController::getCloudAutoprintConfig(const QString &eventcode)
{
    return PendingOperation::start(this, m_settings.getCloudAutoprintConfig(eventcode),
                                   [](const CloudAutoprintConfig &config) { return toVariant(config.toMap()); });
}

PendingOperation *EventsController::setCloudAutoprintConfig(const QString &eventcode, const QVariantMap &config)
{
    const db::Json json = toJson(QVariant(config));
    return PendingOperation::start(this,
                                   m_settings.setCloudAutoprintConfig(eventcode, CloudAutoprintConfig::fromMap(json)));
}

QCoro::Task<std::optional<db::Json>> EventsController::externalSourceForm(QString eventcode)
{
    PhotoSettings settings = m_settings;
    const std::optional<db::Json> record = co_await settings.getExternalSource(eventcode);
    if (!record || !record->is_object())
        co_return std::nullopt;
    const std::optional<QString> password = co_await settings.externalSourcePassword(eventcode, *record);
    db::Json form = db::Json::object();
    const auto url = record->find("url");
    form["url"] = url != record->end() && url->is_string() ? url->get<std::string>() : std::string();
    form["password"] = password.value_or(QString()).toStdString();
    const auto enabled = record->find("enabled");
    form["enabled"] = enabled != record->end() && enabled->is_boolean() && enabled->get<bool>();
    co_return form;
}

PendingOperation *EventsController::getExternalSourceForm(const QString &eventcode)
{
    return PendingOperation::start(this, externalSourceForm(eventcode), [](const std::optional<db::Json> &form) {
        return form ? toVariant(*form) : QVariant();
    });
}

PendingOperation *EventsController::eventHasQueryTimestamp(const QString &eventcode)
{
    return PendingOperation::start(this, m_settings.eventHasQueryTimestamp(eventcode));
}

PendingOperation *EventsController::eventSetQueryTimestamp(const QString &eventcode, double timeMs,
                                                           bool autoprintNextBatch)
{
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(timeMs), Qt::UTC);
    return PendingOperation::start(this, m_settings.eventSetQueryTimestamp(eventcode, time, autoprintNextBatch));
}

} // namespace halvex
