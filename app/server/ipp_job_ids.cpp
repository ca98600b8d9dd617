#include "server/ipp_job_ids.h"

#include "platform/async.h"
#include "platform/log.h"

#include <limits>

namespace halvex {

namespace {

// IPP's job-id is a positive 32-bit integer: past the end the ids begin again at 1.
constexpr qint64 kMaxId = std::numeric_limits<qint32>::max();

} // namespace

QCoro::Task<std::shared_ptr<IppJobIds>> IppJobIds::open(std::shared_ptr<db::Database> db)
{
    const db::Value stored = co_await db->get(store, reservedKey);
    qint64 last = stored && stored->is_number_integer() ? stored->get<qint64>() : 0;
    if (last < 0 || last + 2 * kBlock > kMaxId)
        last = 0;
    std::shared_ptr<IppJobIds> ids(new IppJobIds(db, last));
    // Before the first job: every id handed out in this run lies above what the last run used.
    try {
        co_await ids->reserve(last + kBlock);
    } catch (const std::exception &e) {
        // A full disk: the station still starts; the first job tries the reservation again.
        log::error(QStringLiteral("[IPP] Job ids not reserved: ") + QString::fromUtf8(e.what()));
    }
    co_return ids;
}

int IppJobIds::next()
{
    if (m_last >= kMaxId - 1)
        m_last = 0;
    const qint64 id = ++m_last;
    if (m_reserved - id < kBlock / 2 && !m_reserving) {
        std::weak_ptr<IppJobIds> weak = weak_from_this();
        startDetached(
            [](std::weak_ptr<IppJobIds> weak, qint64 upTo) -> QCoro::Task<void> {
                if (auto self = weak.lock())
                    co_await self->reserve(upTo);
            }(weak, id + kBlock),
            QStringLiteral("[IPP] Job ids not reserved: "));
    }
    if (id > m_reserved)
        log::error(QStringLiteral("[IPP] Job id %1 handed out before it was reserved").arg(id));
    return int(id);
}

QCoro::Task<void> IppJobIds::reserve(qint64 upTo)
{
    m_reserving = true;
    try {
        co_await m_db->put(store, reservedKey, db::Json(upTo));
    } catch (...) {
        m_reserving = false;
        throw;
    }
    m_reserving = false;
    m_reserved = std::max(m_reserved, upTo);
}

} // namespace halvex
