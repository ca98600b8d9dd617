/*
 * Holds one page of photo records for the views and keeps it in step with the database. Setting
 * the finder starts a refresh, which reads the matching records, checks that they read as photos
 * and only then replaces the page, a change the store passes on as photosChanged. Adding, deleting
 * and marking a reprint write to the database first and then refresh with the finder's current
 * query. Adding and deleting also count the event's photos again and hand the number to the events
 * controller. The methods at the end wrap this for the views as QVariants and pending operations.
 */
#include "sources/photo_store.h"

#include "sources/events_controller.h"
#include "platform/log.h"
#include "platform/qml_values.h"
#include "platform/worker_pool.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace halvex {

using db::Json;

namespace {

// From this many records on, a refresh does its checking on the worker pool, and a replaced page
// of this size is released there too.
constexpr size_t kPhotosReadOnTheLoop = 2'000;

// The page query, the counts and the size list share this filter, so they agree on which photos
// belong to an event.
db::Filter ofEvent(const QString &eventcode)
{
    return db::Filter::equals(QStringLiteral("eventcode"), eventcode.toStdString());
}

} // namespace

// The page starts as nullopt, meaning nothing was loaded yet. photosValue() answers that with an
// invalid QVariant, while a loaded page without photos gives an empty list.
PhotoStore::PhotoStore(std::shared_ptr<db::Database> db, EventsController *events, QObject *parent)
    : QObject(parent)
    , photos(std::nullopt)
    , finder(db::Finder{})
    , m_db(std::move(db))
    , m_events(events)
{
    connect(&photos, &SignalBase::changed, this, &PhotoStore::photosChanged);
    // This effect is what loads a page after get(), which itself only sets the finder.
    m_finderEffect = writeBack(finder, this, [this](const db::Finder &query) {
        QCoro::connect(refresh(query), this, []() {});
    });
}

PhotoStore::~PhotoStore() = default;

// With the effect cut, setting the finder no longer starts a refresh; a direct call of refresh()
// still works.
void PhotoStore::dispose()
{
    QObject::disconnect(m_finderEffect);
    cloudFileIds.clear();
}

QCoro::Task<void> PhotoStore::refresh()
{
    co_await refresh(finder.get());
}

// If a record fails the check, the exception leaves before the page is set, so the views keep the
// earlier page.
QCoro::Task<void> PhotoStore::refresh(db::Finder query)
{
    // The store can be destroyed during any of the waits below. The local database pointer keeps
    // the database alive, and members are touched again only after self is checked.
    QPointer<PhotoStore> self(this);
    auto db = m_db;
    // The page holds the records' text, shared with the database: a season's photos as Photo
    // values held several times their file. Each is read once here all the same, so that a
    // record that does not read as a photo fails the refresh as before; a season's photos
    // on the worker pool, so the loop keeps answering meanwhile.
    std::vector<db::StoredRecord> records = co_await db->findStored(photosStore, query);
    // Shared, because each pool job holds the texts too and may not rely on this coroutine's
    // frame.
    auto texts = std::make_shared<std::vector<QByteArray>>();
    if (records.size() < kPhotosReadOnTheLoop) {
        texts->reserve(records.size());
        for (const db::StoredRecord &record : records)
            texts->push_back(record.text);
        PhotoList::checkReadable(*texts, 0, texts->size());
    } else {
        // Taken apart on the pool as well: a million records' handles let go of on the loop
        // held it for a tenth of a second.
        auto found = std::make_shared<std::vector<db::StoredRecord>>(std::move(records));
        QCoro::Task<std::vector<QByteArray>> taking = onWorkerPool([found] {
            std::vector<QByteArray> out;
            out.reserve(found->size());
            for (db::StoredRecord &record : *found)
                out.push_back(std::move(record.text));
            found->clear();
            return out;
        });
        *texts = co_await std::move(taking);
        // Every part is awaited before a failure is passed on.
        std::vector<QCoro::Task<std::optional<std::string>>> reading;
        // Each part ends where the next begins, so no text is missed or checked twice: 10 texts in
        // 4 parts give 0-2, 2-5, 5-7 and 7-10, the end excluded.
        const size_t parts = size_t(workerThreadCount());
        for (size_t part = 0; part < parts; ++part)
            reading.push_back(onWorkerPool([texts, begin = texts->size() * part / parts,
                                            end = texts->size() * (part + 1) / parts]() -> std::optional<std::string> {
                try {
                    PhotoList::checkReadable(*texts, begin, end);
                } catch (const std::exception &e) {
                    // Returned as text instead of thrown, so that the loop below can await the
                    // remaining parts; it keeps the first failure in the order of the parts.
                    return std::string(e.what());
                }
                return std::nullopt;
            }));
        std::optional<std::string> failure;
        for (auto &part : reading) {
            std::optional<std::string> error = co_await std::move(part);
            if (error && !failure)
                failure = std::move(error);
        }
        if (failure)
            throw PhotoFormatError(*failure);
    }
    if (!self)
        co_return;
    // Taken now because the texts are moved into the new page below.
    const auto n = texts->size();
    // The page it replaces is let go of on the pool, for the same reason.
    std::optional<PhotoList> replaced = photos.get();
    photos.set(PhotoList(std::move(*texts)));
    if (replaced && replaced->size() >= qsizetype(kPhotosReadOnTheLoop))
        startDetachedOnWorkerPool([replaced = std::move(replaced)]() mutable { replaced.reset(); });
    log::debug(QStringLiteral("[refresh] Found ") + QString::number(n) + QStringLiteral(" photos"));
}

// Answers true if the photo was stored and false if its file id was already there, in which case
// neither the page nor the event is touched.
QCoro::Task<bool> PhotoStore::addPhoto(Photo photo, bool skipRefresh)
{
    QPointer<PhotoStore> self(this);
    auto db = m_db;
    bool added = false;
    // The existence test and the insertion are one transaction, so a file id is stored once
    // even when two intakes deliver it at the same time.
    co_await db->transaction([&](db::Transaction &txn) {
        if (txn.exists(photosStore, photo.fileId)) {
            log::debug(QStringLiteral("[_addPhoto] Photo ") + photo.fileId
                       + QStringLiteral(" already exists in DB, skipping"));
            return;
        }
        log::debug(QStringLiteral("[_addPhoto] Adding photo ") + photo.fileId + QStringLiteral(" to database"));
        Json map = photo.toMap();
        const qint64 inserted = nowMicros();
        // Stamped in microseconds at insertion, replacing any timestamp the photo brought along;
        // get() sorts by this member.
        map["timestamp"] = inserted;
        added = txn.add(photosStore, photo.fileId, std::move(map)).has_value();
        log::debug(QStringLiteral("[_addPhoto] Photo added to database with timestamp: ") + QString::number(inserted));
    });
    if (!added)
        co_return false;
    if (!self)
        co_return true;

    // Skipping leaves only the page as it was; the event's count is still updated below.
    if (!skipRefresh) {
        log::debug(QStringLiteral("[_addPhoto] Calling _refresh..."));
        co_await refresh(finder.get());
        log::debug(QStringLiteral("[_addPhoto] Refresh complete"));
    }

    const int photoCount = co_await db->count(photosStore, ofEvent(photo.eventcode));
    log::debug(QStringLiteral("[_addPhoto] Updating event ") + photo.eventcode + QStringLiteral(" with ")
               + QString::number(photoCount) + QStringLiteral(" photos"));
    if (self && m_events) {
        Json members = Json::object();
        // Milliseconds here, unlike the record's timestamp: 5,000,999 microseconds become 5,000.
        members["lastPhoto"] = nowMicros() / 1000;
        members["photos"] = photoCount;
        co_await m_events->update(photo.eventcode, std::move(members));
    }
    log::debug(QStringLiteral("[_addPhoto] Done"));
    co_return true;
}

// Pages count from 0: with a page size of 50, page 2 skips 100 photos. It returns before anything
// is loaded; the result arrives through photos.
void PhotoStore::get(const QString &eventcode, int pageSize, int page)
{
    db::Finder query;
    query.filter = ofEvent(eventcode);
    query.sortOrders = {db::SortOrder{QStringLiteral("timestamp"), true}};
    query.limit = pageSize;
    query.offset = pageSize * page;
    finder.set(std::move(query));
}

QCoro::Task<std::optional<Photo>> PhotoStore::getPhoto(QString fileId)
{
    auto db = m_db;
    const db::Value record = co_await db->get(photosStore, fileId);
    if (!record)
        co_return std::nullopt;
    co_return Photo::fromMap(*record);
}

QCoro::Task<void> PhotoStore::deletePhoto(Photo photo)
{
    QPointer<PhotoStore> self(this);
    auto db = m_db;
    // delete() of an absent record writes nothing.
    co_await db->remove(photosStore, photo.fileId);
    // The file goes only after the record, so a failed removal of the record leaves the file in
    // place.
    co_await removeOwnFile(photo);
    if (!self)
        co_return;
    if (auto it = cloudFileIds.find(photo.eventcode); it != cloudFileIds.end())
        it->remove(photo.fileId);
    co_await refresh(finder.get());
    const int remaining = co_await db->count(photosStore, ofEvent(photo.eventcode));
    if (self && m_events) {
        Json members = Json::object();
        members["photos"] = remaining;
        // Not awaited, so the deletion finishes without waiting for the event's update.
        QCoro::connect(m_events->update(photo.eventcode, std::move(members)), this, []() {});
    }
}

// Deletes the photo's file unless another record names the same path. If two records share one,
// deleting the first photo leaves the file and deleting the second removes it. An empty path, a
// missing file or a directory is left alone.
QCoro::Task<void> PhotoStore::removeOwnFile(Photo photo)
{
    if (!photo.path || photo.path->isEmpty() || !QFileInfo(*photo.path).isFile())
        co_return;
    auto db = m_db;
    db::Finder sharing;
    sharing.filter = db::Filter::equals(QStringLiteral("path"), Json(photo.path->toStdString()));
    for (const auto &record : co_await db->find(photosStore, sharing)) {
        if (record.key != photo.fileId)
            co_return;
    }
    QFile::remove(*photo.path);
}

// Reads all the event's photos, not just the current page, and lists each size once. Any exception
// is logged and gives an empty list, so an empty answer can also mean a failure.
QCoro::Task<QStringList> PhotoStore::getUniquePhotoSizes(QString eventcode)
{
    auto db = m_db;
    try {
        db::Finder query;
        query.filter = ofEvent(eventcode);
        QSet<QString> sizes;
        for (const auto &record : co_await db->find(photosStore, query)) {
            const Photo p = Photo::fromMap(*record.value);
            sizes.insert(QString::number(p.width) + QLatin1Char('x') + QString::number(p.height));
        }
        QStringList list(sizes.begin(), sizes.end());
        // Text order, character by character: 1800x1200 before 600x400.
        std::sort(list.begin(), list.end());
        co_return list;
    } catch (const std::exception &e) {
        log::error(QStringLiteral("Failed to get unique photo sizes: ") + QString::fromUtf8(e.what()),
                   QStringLiteral("photo_controller@getUniquePhotoSizes"));
    }
    co_return QStringList{};
}

QCoro::Task<void> PhotoStore::updatePhotoReprint(QString fileId, qint64 timeMicros, int copies)
{
    QPointer<PhotoStore> self(this);
    auto db = m_db;
    const db::Value record = co_await db->get(photosStore, fileId);
    if (!record)
        co_return;
    // The stored JSON is changed directly, not through a Photo, so its other members are written
    // back as they were read.
    Json map = *record;
    map["last_reprint_timestamp"] = timeMicros;
    map["last_reprint_copies"] = copies;
    co_await db->put(photosStore, fileId, std::move(map));
    if (!self)
        co_return;
    co_await refresh(finder.get());
}

// Drops only the cached ids; the photo records stay.
void PhotoStore::clearCachedFileIds(const QString &eventcode)
{
    cloudFileIds.remove(eventcode);
}

QCoro::Task<int> PhotoStore::countForEvent(QString eventcode)
{
    auto db = m_db;
    co_return co_await db->count(photosStore, ofEvent(eventcode));
}

// --- the views' face ------------------------------------------------------------------

QVariant PhotoStore::photosValue() const
{
    const auto &page = photos.get();
    if (!page)
        return {};
    QVariantList list;
    for (const Photo &photo : *page)
        list.append(toVariant(photo.toMap()));
    return list;
}

PendingOperation *PhotoStore::deletePhoto(const QVariantMap &photo)
{
    Photo parsed;
    try {
        parsed = Photo::fromMap(toJson(QVariant(photo)));
    } catch (const std::exception &e) {
        // A map that does not read as a photo becomes a failed operation, so the view gets no
        // exception.
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
    return PendingOperation::start(this, deletePhoto(std::move(parsed)));
}

PendingOperation *PhotoStore::getPhotoRecord(const QString &fileId)
{
    // An unknown file id succeeds with an invalid QVariant; it is not a failure.
    return PendingOperation::start(this, getPhoto(fileId), [](const std::optional<Photo> &photo) {
        return photo ? toVariant(photo->toMap()) : QVariant();
    });
}

PendingOperation *PhotoStore::uniquePhotoSizes(const QString &eventcode)
{
    return PendingOperation::start(this, getUniquePhotoSizes(eventcode));
}

} // namespace halvex
