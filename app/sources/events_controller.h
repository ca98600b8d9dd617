#pragma once

// The local list of events (store "events"): one page of it in signals, events created
// on demand from the cloud, a companion device or network print jobs, and deletion of an
// event together with everything stored for it.

#include "sources/photo_settings.h"
#include "db/database.h"
#include "models/device.h"
#include "models/event.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace halvex {

class PelloraApiController;

class EventsController : public QObject
{
    Q_OBJECT
    /// The current page of events as stored records ({eventcode, name, ...}); null until the
    /// first load.
    Q_PROPERTY(QVariant events READ eventsValue NOTIFY eventsChanged)
    /// The number of stored events, 0 until the first load.
    Q_PROPERTY(int count READ countValue NOTIFY countChanged)
    /// The page size and page number of the current page (see get()).
    Q_PROPERTY(int pageSize READ pageSize NOTIFY finderChanged)
    Q_PROPERTY(int page READ page NOTIFY finderChanged)
    /// The folder that holds the event folders.
    Q_PROPERTY(QString dataFolder READ dataFolder CONSTANT)

public:
    // --- what the views call (answers finish as PendingOperation) ------------------------

    // Shows pageSize events in event-code order from pageSize * page; does not wait for the load.
    Q_INVOKABLE void get(int pageSize, int page = 0);
    // Reloads the current page.
    Q_INVOKABLE halvex::PendingOperation *refresh();
    // Merges the members into the event's record, then reloads.
    Q_INVOKABLE halvex::PendingOperation *update(const QString &eventcode, const QVariantMap &members);
    // Deletes the event with its settings, photos and folder.
    Q_INVOKABLE halvex::PendingOperation *deleteEvent(const QString &eventcode);
    // Stores the cloud event when it is missing (failures are logged, not answered).
    Q_INVOKABLE halvex::PendingOperation *ensureFromCloud(const QString &eventcode);
    // The event's folder, or empty when the code is not a single path component.
    Q_INVOKABLE QString eventFolderPath(const QString &eventcode) const;

    // The event's photo settings. Size overrides: {"WxH": "W2xH2[:r]"}.
    Q_INVOKABLE halvex::PendingOperation *getSizeOverrides(const QString &eventcode);
    Q_INVOKABLE halvex::PendingOperation *setSizeOverride(const QString &eventcode, const QString &from,
                                                          const QString &to);
    Q_INVOKABLE halvex::PendingOperation *removeSizeOverride(const QString &eventcode, const QString &from);
    Q_INVOKABLE halvex::PendingOperation *clearSizeOverrides(const QString &eventcode);
    // The copy folder (text, or null); an empty path removes it.
    Q_INVOKABLE halvex::PendingOperation *getMirrorPath(const QString &eventcode);
    Q_INVOKABLE halvex::PendingOperation *setMirrorPath(const QString &eventcode, const QString &path);
    // The external source {url, enabled, since} (null when none); the password stays in the
    // credential store and is only written.
    Q_INVOKABLE halvex::PendingOperation *getExternalSource(const QString &eventcode);
    Q_INVOKABLE halvex::PendingOperation *setExternalSource(const QString &eventcode, bool enabled,
                                                            const QString &password, const QString &url);
    Q_INVOKABLE halvex::PendingOperation *removeExternalSource(const QString &eventcode);
    // The external-source form of the event's settings: {url, password, enabled}, or null.
    Q_INVOKABLE halvex::PendingOperation *getExternalSourceForm(const QString &eventcode);
    // The cloud auto-print rule, as stored.
    Q_INVOKABLE halvex::PendingOperation *getCloudAutoprintConfig(const QString &eventcode);
    Q_INVOKABLE halvex::PendingOperation *setCloudAutoprintConfig(const QString &eventcode, const QVariantMap &config);
    // The cloud cursor: whether the event has a start time (bool), and storing one (milliseconds
    // since the epoch) with whether the next batch prints automatically.
    Q_INVOKABLE halvex::PendingOperation *eventHasQueryTimestamp(const QString &eventcode);
    Q_INVOKABLE halvex::PendingOperation *eventSetQueryTimestamp(const QString &eventcode, double timeMs,
                                                                 bool autoprintNextBatch = true);


    // dataFolder: the folder that holds the event folders (".../Documents/pellora" when empty).
    static QCoro::Task<std::unique_ptr<EventsController>> create(PelloraApiController *apiController,
                                                                 std::shared_ptr<db::Database> db,
                                                                 QString dataFolder = {});
    ~EventsController() override;

    // Reloads with the current query.
    QCoro::Task<void> refreshAsync();
    // Merges the members into the event's record, then reloads.
    QCoro::Task<void> update(QString eventcode, db::Json members);
    // Deletes the event with its settings, photos and folder.
    QCoro::Task<void> deleteEventAsync(QString eventcode);

    // Create the event when it is missing; failures are logged, never thrown.
    QCoro::Task<void> ensureFromCloudAsync(QString eventcode);
    QCoro::Task<void> ensureFromDevice(Device device, QString eventcode);
    QCoro::Task<void> ensureAirPrint();

    void dispose();

    [[nodiscard]] const QString &dataFolder() const { return m_dataFolder; }
    // The event's folder, or nothing when the code is not a single path component.
    [[nodiscard]] std::optional<QString> eventFolder(const QString &eventcode) const;

    // The current page, absent until the first load.
    Signal<std::optional<QList<Event>>> events;
    Signal<db::Finder> finder;
    // The number of records in "events", 0 until the first load.
    Signal<int> count{0};

    // How long deletion waits after it stopped watching the event.
    std::chrono::milliseconds unwatchDelay{1500};
    // The time limit of the requests for one event (cloud and device).
    int requestTimeoutMs = 10000;

Q_SIGNALS:
    void eventsChanged();
    void countChanged();
    void finderChanged();

private:
    EventsController(PelloraApiController *apiController, std::shared_ptr<db::Database> db, QString dataFolder);
    // The views' accessors (events_controller_qml.cpp).
    void forwardNotifications();
    [[nodiscard]] QVariant eventsValue() const;
    [[nodiscard]] int countValue() const { return count.get(); }
    [[nodiscard]] int pageSize() const { return finder.get().limit.value_or(0); }
    [[nodiscard]] int page() const;
    QCoro::Task<void> reload(db::Finder finder);
    QCoro::Task<void> putNewEvent(Event event);
    QCoro::Task<std::optional<db::Json>> externalSourceForm(QString eventcode);

    QPointer<PelloraApiController> m_api;
    std::shared_ptr<db::Database> m_db;
    PhotoSettings m_settings;
    QString m_dataFolder;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QMetaObject::Connection m_finderEffect;
};

// ".../Documents/pellora": where the database and the event folders live.
[[nodiscard]] QString defaultDataFolder();

} // namespace halvex
