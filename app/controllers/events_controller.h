#pragma once

// The local list of events (store "events"): one page of it in signals, events created
// on demand from the cloud, a companion device or network print jobs, and deletion of an
// event together with everything stored for it.

#include "controllers/photo_settings.h"
#include "db/database.h"
#include "models/device.h"
#include "models/event.h"
#include "platform/reactive.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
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
public:

    // dataFolder: the folder that holds the event folders (".../Documents/pellora" when empty).
    static QCoro::Task<std::unique_ptr<EventsController>> create(PelloraApiController *apiController,
                                                                 std::shared_ptr<db::Database> db,
                                                                 QString dataFolder = {});
    ~EventsController() override;

    // Shows pageSize events in event-code order from pageSize * page; does not wait for the load.
    void get(int pageSize, int page = 0);
    // Reloads with the current query.
    QCoro::Task<void> refresh();
    // Merges the members into the event's record, then reloads.
    QCoro::Task<void> update(QString eventcode, db::Json members);
    // Deletes the event with its settings, photos and folder.
    QCoro::Task<void> deleteEvent(QString eventcode);

    // Create the event when it is missing; failures are logged, never thrown.
    QCoro::Task<void> ensureFromCloud(QString eventcode);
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

private:
    EventsController(PelloraApiController *apiController, std::shared_ptr<db::Database> db, QString dataFolder);
    QCoro::Task<void> reload(db::Finder finder);
    QCoro::Task<void> putNewEvent(Event event);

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
