/*
 * Takes a reprint from the QML call to its outcome and shows it as one state string. print checks
 * its input, marks the reprint queued and starts run, which notes the photos' stored print times,
 * hands the photos to the controller and ends in printed or failed. After a failure the noted
 * times are kept, and commits to the photo store make checkLaterPrint compare them with the stored
 * ones. The generation number ties each run to the display, so an older run that ends late leaves
 * a newer one's state alone.
 */
#include "screens/reprint_status.h"

#include "platform/async.h"
#include "platform/qml_values.h"
#include "printing/print_controller.h"
#include "widgets/common/database_handle.h"

#include <exception>
#include <stdexcept>

namespace halvex {

ReprintStatus::ReprintStatus(QObject *parent)
    : QObject(parent)
{
}

QObject *ReprintStatus::printControllerObject() const
{
    return m_printController.data();
}

void ReprintStatus::setPrintController(QObject *controller)
{
    auto *print = qobject_cast<PrintController *>(controller);
    if (m_printController == print)
        return;
    m_printController = print;
    Q_EMIT printControllerChanged();
}

QObject *ReprintStatus::databaseObject() const
{
    return m_database.data();
}

void ReprintStatus::setDatabase(QObject *database)
{
    auto *handle = qobject_cast<DatabaseHandle *>(database);
    if (m_database == handle)
        return;
    // Otherwise commits of the previous database would go on triggering checks. On the first call
    // the connection is empty and nothing happens.
    QObject::disconnect(m_commits);
    m_database = handle;
    if (handle)
        m_commits = connect(handle->database().get(), &db::Database::committed, this, &ReprintStatus::onCommitted);
    Q_EMIT databaseChanged();
}

PendingOperation *ReprintStatus::print(const QVariantList &photos, int copies, const QVariantMap &sizeOverrides)
{
    if (!m_printController)
        return PendingOperation::failed(this, QStringLiteral("No print controller"));
    // The photos are all converted before a member changes, so one that cannot be read fails the
    // operation and leaves the shown state as it was.
    QList<Photo> list;
    try {
        for (const QVariant &photo : photos)
            list.append(Photo::fromMap(toJson(photo)));
    } catch (const std::exception &e) {
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
    QMap<QString, QString> overrides;
    for (auto it = sizeOverrides.begin(); it != sizeOverrides.end(); ++it)
        overrides.insert(it.key(), it.value().toString());
    // Set before setState, whose changed signal also announces photoCount. A photo listed twice
    // counts twice.
    m_photoCount = int(list.size());
    m_failedPrintTimes.clear();
    setState(QStringLiteral("queued"));
    return PendingOperation::start(this, run(std::move(list), copies, std::move(overrides), ++m_generation));
}

QCoro::Task<void> ReprintStatus::run(QList<Photo> photos, int copies, QMap<QString, QString> sizeOverrides,
                                     int generation)
{
    // The object may be destroyed during a wait, so members are used afterwards only once this
    // pointer has been tested.
    QPointer<ReprintStatus> self(this);
    QStringList fileIds;
    for (const Photo &photo : photos)
        fileIds.append(photo.fileId);
    // Read before printing, so that only a print after this one can replace its failure.
    const QMap<QString, qint64> printTimes = co_await lastPrintTimes(fileIds);
    if (!self || !m_printController)
        throw std::runtime_error("No print controller");
    PrintController::PrintOptions options;
    options.manual = true;
    options.sizeOverrides = std::move(sizeOverrides);
    // Asked when a photo's turn at the printer has come, after the prints before it.
    options.handOffWanted = [self, generation] {
        if (self && self->m_generation == generation)
            self->setState(QStringLiteral("printing"));
        return true;
    };
    // Keeps the exception past the state update; it is rethrown at the end so that the caller's
    // operation fails too.
    std::exception_ptr failure;
    QString reason;
    try {
        co_await m_printController->print(std::move(photos), copies, std::move(options));
    } catch (const std::exception &e) {
        failure = std::current_exception();
        reason = QString::fromUtf8(e.what());
    }
    if (self && self->m_generation == generation) {
        if (failure) {
            // onCommitted needs both the failed state and these times. Without a database the map
            // is empty, and the failure then stays until the next reprint.
            self->m_failedPrintTimes = printTimes;
            self->setState(QStringLiteral("failed"), reason);
        } else {
            self->setState(QStringLiteral("printed"));
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<QMap<QString, qint64>> ReprintStatus::lastPrintTimes(QStringList fileIds)
{
    QMap<QString, qint64> times;
    if (!m_database)
        co_return times;
    // Holding the database itself lets the reads go on if its handle goes away; no member is used
    // after this line.
    const std::shared_ptr<db::Database> database = m_database->database();
    for (const QString &fileId : fileIds) {
        const db::Value record = co_await database->get(photosStore, fileId);
        // A missing record, or one without a numeric time, counts as 0, so a first print later
        // shows as a change.
        qint64 time = 0;
        if (record && record->is_object()) {
            const auto it = record->find("last_print_timestamp");
            if (it != record->end() && it->is_number())
                time = it->get<qint64>();
        }
        times.insert(fileId, time);
    }
    co_return times;
}

void ReprintStatus::onCommitted(const QStringList &stores)
{
    if (m_state != QStringLiteral("failed") || m_failedPrintTimes.isEmpty() || !stores.contains(photosStore))
        return;
    // One look at a time; a commit during it asks for one more.
    if (m_checking) {
        m_checkAgain = true;
        return;
    }
    startDetached(checkLaterPrint(m_generation), QStringLiteral("[reprint] "));
}

QCoro::Task<void> ReprintStatus::checkLaterPrint(int generation)
{
    QPointer<ReprintStatus> self(this);
    m_checking = true;
    try {
        do {
            // Cleared before the read, so a commit that arrives during it sets the flag again and
            // brings another round.
            m_checkAgain = false;
            const QMap<QString, qint64> before = m_failedPrintTimes;
            const QStringList fileIds = before.keys();
            const QMap<QString, qint64> now = co_await lastPrintTimes(fileIds);
            if (!self)
                co_return;
            if (m_generation != generation || m_state != QStringLiteral("failed"))
                break;
            int printedSince = 0;
            // Any difference counts, not just a later time: with a at 100 and b at 0 before, and b
            // at 250 now, printedSince is 1 and the reprint shows as printed with one photo.
            for (auto it = now.begin(); it != now.end(); ++it)
                printedSince += it.value() != before.value(it.key()) ? 1 : 0;
            if (printedSince > 0) {
                m_failedPrintTimes.clear();
                m_photoCount = printedSince;
                setState(QStringLiteral("printed"));
                break;
            }
        } while (m_checkAgain);
    } catch (...) {
        if (self)
            m_checking = false;
        throw;
    }
    m_checking = false;
}

void ReprintStatus::setState(const QString &state, const QString &error)
{
    m_state = state;
    m_error = error;
    Q_EMIT changed();
}

} // namespace halvex
