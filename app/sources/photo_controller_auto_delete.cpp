// The auto-delete: the photos older than the auto-delete age lose their record and file, and
// their events' photo counts follow.

#include "sources/photo_controller.h"
#include "sources/photo_controller_internal.h"

#include "sources/events_controller.h"
#include "platform/log.h"

#include <QFile>
#include <QFileInfo>

namespace halvex {

using db::Json;
using namespace photointake;

// Turns the chosen interval into a cutoff time, finds the photo records older than it, and removes
// each record, then its file, then its key in the cached cloud ids. The events touched are
// gathered on the way, so their counts are written once per event after the deletions, before the
// photo store is refreshed.
QCoro::Task<void> PhotoController::runAutoDelete()
{
    if (m_disposed)
        co_return;
    // The controller can be destroyed during a co_await; this pointer then turns null, while the
    // copied database handle stays usable.
    QPointer<PhotoController> self(this);
    auto db = m_db;
    try {
        const AutoDeleteInterval interval = autoDeleteInterval.get();
        const auto age = ageSeconds(interval);
        if (!age)
            co_return;
        // Timestamps are in microseconds: an age of 3600 s puts the cutoff 3,600,000,000 before
        // now. A photo exactly at the cutoff stays.
        const qint64 cutoff = nowMicros() - *age * 1'000'000LL;
        db::Finder old;
        old.filter = db::Filter::lessThan(QStringLiteral("timestamp"), cutoff);
        const auto records = co_await db->find(photosStore, old);
        if (!self || m_disposed || records.empty())
            co_return;
        log::debug(QStringLiteral("[auto-delete] Found ") + QString::number(records.size())
                   + QStringLiteral(" photo(s) older than ") + displayName(interval));
        QStringList events;
        for (const auto &record : records) {
            try {
                const Photo photo = Photo::fromMap(*record.value);
                // Noted before the removal, so the event is recounted even when deleting this
                // photo throws.
                if (!events.contains(photo.eventcode))
                    events << photo.eventcode;
                co_await db->remove(photosStore, record.key);
                co_await m_store.removeOwnFile(photo);
                if (!self)
                    co_return;
                // Looked up with find, since inserting an empty set would make the cloud poll take
                // the event's stored ids as already read.
                if (auto it = cloudFileIds.find(photo.eventcode); it != cloudFileIds.end())
                    it->remove(record.key);
            } catch (const std::exception &e) {
                log::debug(QStringLiteral("[auto-delete] Error deleting photo ") + record.key + QStringLiteral(": ")
                           + text(e));
            }
        }
        for (const QString &eventcode : events) {
            // Counted afresh from the store, so photos whose removal failed are still included.
            const int remaining = co_await db->count(photosStore, ofEvent(eventcode));
            if (!self || m_disposed)
                co_return;
            // An event without a record gets none: a record of nothing but a count would
            // break the event list.
            const bool eventExists = co_await db->exists(eventsStore, eventcode);
            if (!self || m_disposed)
                co_return;
            if (m_events && eventExists) {
                Json members = Json::object();
                members["photos"] = remaining;
                co_await m_events->update(eventcode, std::move(members));
            }
            if (!self || m_disposed)
                co_return;
        }
        co_await m_store.refresh();
        log::debug(QStringLiteral("[auto-delete] Deleted ") + QString::number(records.size()) + QStringLiteral(" photo(s)"));
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("[auto-delete] Error: ") + text(e));
    }
}

} // namespace halvex
