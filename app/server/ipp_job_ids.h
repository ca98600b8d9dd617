#pragma once

// Job ids of the emulated printers that keep rising across starts, so a client that asks
// about its job after a restart never reads another job's state. The ids up to a bound are
// reserved in the database before any of them is handed out, a block at a time: a job costs
// no write, and a crash skips the rest of the block instead of handing an id out twice.

#include "db/database.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace halvex {

class IppJobIds : public std::enable_shared_from_this<IppJobIds>
{
public:
    static inline const QString store = QStringLiteral("ipp-job-ids");
    static inline const QString reservedKey = QStringLiteral("reserved");
    // Ids reserved per write; the next block is reserved once fewer than half are left.
    static constexpr int kBlock = 1000;

    // Reads the stored bound and reserves the first block after it.
    static QCoro::Task<std::shared_ptr<IppJobIds>> open(std::shared_ptr<db::Database> db);

    // The next id; reserves the following block in the background when due.
    int next();

    [[nodiscard]] qint64 reservedUpTo() const { return m_reserved; }

private:
    explicit IppJobIds(std::shared_ptr<db::Database> db, qint64 last)
        : m_db(std::move(db)), m_last(last), m_reserved(last)
    {
    }
    QCoro::Task<void> reserve(qint64 upTo);

    std::shared_ptr<db::Database> m_db;
    qint64 m_last;      // the last id handed out (or skipped)
    qint64 m_reserved;  // ids up to this one are stored as used
    bool m_reserving = false;
};

} // namespace halvex
