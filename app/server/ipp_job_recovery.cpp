/*
 * Finds the network print jobs a restart cut off and starts them again, from the photo records,
 * the folder's files and CUPS's job titles. planIppRecovery reads the records first, because the
 * names gathered from them decide which files the folder pass deletes; CUPS is asked last, and
 * only when a photo is in question. The plan carries paths instead of documents, so runIppRecovery
 * reads each document and its facts from disk again. It starts prints and intakes without waiting
 * for them to end.
 */
#include "server/ipp_job_recovery.h"

#include "models/event.h"
#include "platform/async.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <nlohmann/json.hpp>

namespace halvex {
namespace {

const QString kOrigin = QStringLiteral("ipp_job_recovery");

// A key that is absent, null or not a string gives none, so one odd optional fact does not cost
// the whole document.
std::optional<QString> textOf(const nlohmann::json &meta, const char *name)
{
    const auto it = meta.find(name);
    if (it == meta.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Gives the facts only when job_id and received_at are both integers, because the callers read
// those two without checking again. The other facts stay optional.
std::optional<nlohmann::json> readMeta(const QString &receivedPath)
{
    QFile file(receivedPath + kReceivedMetaSuffix);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // With exceptions switched off, broken JSON such as a half-written file comes back as a
    // discarded value, which the next check turns into none.
    nlohmann::json meta = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (meta.is_discarded() || !meta.is_object() || !meta.contains("job_id") || !meta["job_id"].is_number_integer()
        || !meta.contains("received_at") || !meta["received_at"].is_number_integer())
        return std::nullopt;
    return meta;
}

// Logs only a removal that took place; a file that is already gone passes silently, which the
// folder pass relies on.
void removeFile(const QString &path, const QString &why)
{
    if (QFile::remove(path))
        log::info(QStringLiteral("[IPP] Removed %1 (%2)").arg(path, why), kOrigin);
}

} // namespace

QCoro::Task<IppRecoveryPlan> planIppRecovery(std::shared_ptr<db::Database> db, QString airprintFolder, qint64 nowMicros,
                                             std::function<QCoro::Task<std::optional<QStringList>>()> cupsJobTitles)
{
    IppRecoveryPlan plan;
    const QDir folder(airprintFolder);
    // Without the folder the plan is empty before the database is read, so unprinted photos are
    // not looked for either.
    if (!folder.exists())
        co_return plan;
    // In microseconds, the unit of nowMicros and of the times compared with it: ten minutes are
    // 600,000,000.
    const qint64 window = std::chrono::duration_cast<std::chrono::microseconds>(kIppRecoveryWindow).count();

    QSet<QString> recordedFiles;  // absolute paths the photo records name
    QSet<QString> recordedStems;
    QList<Photo> unprinted;
    QCoro::Task<std::vector<db::Record>> finding = db->find(photosStore);
    std::vector<db::Record> records = co_await std::move(finding);
    size_t sinceYield = 0;
    for (const db::Record &record : records) {
        // A season holds a great many photos: the loop keeps answering while they are read.
        if (++sinceYield == 2'000) {
            sinceYield = 0;
            co_await yieldToEventLoop();
        }
        if (!record.value || !record.value->is_object())
            continue;
        std::optional<Photo> photo;
        try {
            photo = Photo::fromMap(*record.value);
        } catch (const std::exception &) {
            // A record that cannot be read as a photo is passed over, so it does not end the
            // planning for the rest.
            continue;
        }
        if (!photo->path || photo->path->isEmpty())
            continue;
        const QFileInfo file(*photo->path);
        // Photos of every event are gathered, not just "airprint" ones, since any record that
        // names a file in the folder must keep it from removal.
        recordedFiles.insert(file.absoluteFilePath());
        // The name without its last suffix links a photo to its document: "ipp_7_50.jpg" and
        // "ipp_7_50.received" share the stem "ipp_7_50".
        recordedStems.insert(file.completeBaseName());
        if (photo->eventcode == airprintEventcode && !photo->lastPrintTimestamp && nowMicros - photo->timestamp <= window
            && file.exists())
            unprinted.append(*photo);
    }

    // A season's records take a while to let go of: on the pool.
    startDetachedOnWorkerPool([held = std::make_shared<std::vector<db::Record>>(std::move(records))] {});

    // The list is taken once up front, so it can still name files that the loop has removed by the
    // time it reaches them.
    for (const QFileInfo &file : folder.entryInfoList(QDir::Files | QDir::Hidden)) {
        const QString path = file.absoluteFilePath();
        // Tested before the plain suffix and always left by continue; otherwise a facts file would
        // reach the last check and be removed as unrecorded.
        if (path.endsWith(kReceivedSuffix + kReceivedMetaSuffix)) {
            const QString data = path.chopped(kReceivedMetaSuffix.size());
            if (!QFile::exists(data))
                removeFile(path, QStringLiteral("its received document is gone"));
            continue;
        }
        if (path.endsWith(kReceivedSuffix)) {
            const QString stem = file.fileName().chopped(kReceivedSuffix.size());
            const std::optional<nlohmann::json> meta = readMeta(path);
            // Comes before the age check: once a photo record has this stem, taking the document
            // in again would make a second photo of the same job.
            if (recordedStems.contains(stem)) {
                removeFile(path + kReceivedMetaSuffix, QStringLiteral("the photo is stored"));
                removeFile(path, QStringLiteral("the photo is stored"));
            } else if (!meta) {
                removeFile(path, QStringLiteral("a received document without its job's facts"));
            } else if (nowMicros - (*meta)["received_at"].get<qint64>() > window) {
                // The facts go before the document. Should the removal stop in between, the next
                // start finds a document without facts and removes it.
                removeFile(path + kReceivedMetaSuffix, QStringLiteral("received too long ago to print now"));
                removeFile(path, QStringLiteral("received too long ago to print now"));
            } else {
                plan.toTakeIn.append(path);
            }
            continue;
        }
        // A photo's file made before its record was added may be a second name of a received
        // document's file: removing it leaves that document, which is taken in again.
        if (!recordedFiles.contains(path))
            removeFile(path, QStringLiteral("no photo record names it"));
    }

    if (!unprinted.isEmpty()) {
        QCoro::Task<std::optional<QStringList>> asking = cupsJobTitles();
        const std::optional<QStringList> titles = co_await std::move(asking);
        // None and an empty list differ: an empty list means CUPS has no jobs, so every unprinted
        // photo is printed.
        if (!titles) {
            log::info(QStringLiteral("[IPP] CUPS cannot be asked which jobs it has; %1 stored photo(s) not printed again")
                          .arg(unprinted.size()),
                      kOrigin);
        } else {
            for (const Photo &photo : std::as_const(unprinted)) {
                const QString stem = QFileInfo(*photo.path).completeBaseName();
                // The stem may stand anywhere in a title, so a title with a folder or suffix
                // around it still counts as that photo's job.
                const bool inCups = std::any_of(titles->begin(), titles->end(),
                                                [&](const QString &title) { return title.contains(stem); });
                if (!inCups)
                    plan.toPrint.append(photo);
            }
        }
    }
    // Neither set is read after this point, so both can be moved out and their many strings freed
    // away from this thread.
    startDetachedOnWorkerPool(
        [held = std::make_shared<std::pair<QSet<QString>, QSet<QString>>>(std::move(recordedFiles), std::move(recordedStems))] {});
    if (!plan.isEmpty())
        log::info(QStringLiteral("[IPP] Taking up %1 received document(s) and %2 unprinted photo(s) from before the restart")
                      .arg(plan.toTakeIn.size())
                      .arg(plan.toPrint.size()),
                  kOrigin);
    co_return plan;
}

QCoro::Task<void> runIppRecovery(IppRecoveryPlan plan, IppIntakeServices services,
                                 std::function<std::optional<VirtualPrinterEntry>(QString key)> entryFor,
                                 IppIntakeLimits limits)
{
    for (const Photo &photo : std::as_const(plan.toPrint)) {
        PrintOptions options;
        options.followCupsJob = limits.cupsJob;
        QList<Photo> batch{photo};
        // Without a print function the photos are left out, but the documents below are still
        // taken in.
        if (!services.print)
            break;
        startDetached(services.print(std::move(batch), photo.copies, std::move(options)),
                      QStringLiteral("[IPP] Photo %1 from before the restart not printed: ").arg(photo.fileId), kOrigin);
    }
    for (const QString &path : std::as_const(plan.toTakeIn)) {
        const std::optional<nlohmann::json> meta = readMeta(path);
        QFile file(path);
        // A document that can no longer be read is passed over with its files left in place, and
        // the others go on.
        if (!meta || !file.open(QIODevice::ReadOnly))
            continue;
        QByteArray data = file.readAll();
        file.close();
        // Facts that name no number of copies mean one.
        const int copies = meta->value("copies", 1);
        auto job = std::make_shared<IppJob>((*meta)["job_id"].get<int>(), QStringLiteral("ipp://localhost/ipp/print"),
                                            std::move(data), textOf(*meta, "job_name"), textOf(*meta, "user_name"),
                                            textOf(*meta, "compression"), textOf(*meta, "document_format"), copies,
                                            QDateTime::currentDateTime());
        job->markProcessing();
        const std::optional<QString> key = textOf(*meta, "printer_key");
        // Without a key or a lookup function the job goes on with no printer entry, which leaves
        // the print size to the print pipeline.
        std::optional<VirtualPrinterEntry> entry = key && entryFor ? entryFor(*key) : std::nullopt;
        log::info(QStringLiteral("[IPP] Taking in job #%1 received before the restart").arg(job->id()), kOrigin);
        // The intake writes the document anew before its first wait; the old copy can go then.
        QCoro::Task<void> intake = takeInIppJob(services, job, std::move(entry), limits);
        // Reached only once takeInIppJob has returned its task at its first wait or its end.
        // Removing the facts first means that a stop between the two lines leaves a document the
        // next start discards, not one it takes in twice.
        QFile::remove(path + kReceivedMetaSuffix);
        QFile::remove(path);
        startDetached(std::move(intake), QStringLiteral("[IPP] Job taken in again failed: "), kOrigin);
    }
    co_return;
}

} // namespace halvex
