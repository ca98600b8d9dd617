#pragma once

// The photo store (store "photos", keyed by file id): de-duplicating insertion that also
// updates the photo's event, the page of one event, reads, deletion and reprint records.
// The photo controller owns one and drives its refreshes.

#include "db/database.h"
#include "models/photo.h"
#include "models/photo_list.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QVariant>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace halvex {

class EventsController;

class PhotoStore : public QObject
{
    Q_OBJECT
    /// The current page of photos as stored records (newest first); null until the first load.
    Q_PROPERTY(QVariant photos READ photosValue NOTIFY photosChanged)

public:
    // Removes a photo record (the shape of `photos`) with its file.
    Q_INVOKABLE halvex::PendingOperation *deletePhoto(const QVariantMap &photo);
    // The stored record of a file id (null when none).
    Q_INVOKABLE halvex::PendingOperation *getPhotoRecord(const QString &fileId);
    // The distinct "WxH" sizes of the event's photos (a list of texts).
    Q_INVOKABLE halvex::PendingOperation *uniquePhotoSizes(const QString &eventcode);

    // Starts the reaction on finder, which loads every stored photo once now.
    PhotoStore(std::shared_ptr<db::Database> db, EventsController *events, QObject *parent = nullptr);
    ~PhotoStore() override;

    // Stores the photo unless its file id is stored; answers whether it was stored. The
    // stored "timestamp" is the time of insertion. Updates the event's count and lastPhoto.
    QCoro::Task<bool> addPhoto(Photo photo, bool skipRefresh = false);
    // Shows pageSize photos of the event, newest first, from pageSize * page.
    Q_INVOKABLE void get(const QString &eventcode, int pageSize, int page);
    QCoro::Task<std::optional<Photo>> getPhoto(QString fileId);
    // Removes the record and the file, forgets the file id, refreshes, updates the count.
    QCoro::Task<void> deletePhoto(Photo photo);
    // Removes the photo's file, unless another photo's record names the same file (two
    // photos that were stored under one name before each got a file of its own).
    QCoro::Task<void> removeOwnFile(Photo photo);
    // Loads the page of the query (or of the current finder) into photos.
    QCoro::Task<void> refresh();
    QCoro::Task<void> refresh(db::Finder finder);
    // The distinct "WxH" sizes of the event's photos, sorted as text; empty on failure.
    QCoro::Task<QStringList> getUniquePhotoSizes(QString eventcode);
    // Records a cloud reprint on a stored photo; nothing for an unknown file id.
    QCoro::Task<void> updatePhotoReprint(QString fileId, qint64 timeMicros, int copies);
    void clearCachedFileIds(const QString &eventcode);
    // The number of stored photos of the event.
    QCoro::Task<int> countForEvent(QString eventcode);

    void dispose();

    // The current page (newest first), none until the first refresh.
    Signal<std::optional<PhotoList>> photos;
    Signal<db::Finder> finder;
    // Per event, the file ids already stored (filled by the cloud poll).
    QHash<QString, QSet<QString>> cloudFileIds;

Q_SIGNALS:
    void photosChanged();

private:
    [[nodiscard]] QVariant photosValue() const;

    std::shared_ptr<db::Database> m_db;
    QPointer<EventsController> m_events;
    QMetaObject::Connection m_finderEffect;
};

} // namespace halvex
