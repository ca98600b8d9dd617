#include "server/ipp_job_intake.h"

#include "printing/image/print_image_codec.h"
#include "ipp/gzip_inflate.h"
#include "ipp/ipp_operations.h"
#include "ipp/urf_decoder.h"
#include "platform/async.h"
#include "platform/durable_file.h"
#include "platform/file_work.h"
#include "platform/log.h"
#include "platform/retry_while_failing.h"
#include "platform/worker_pool.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPromise>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The road of one job through the intake. takeInIppJob (at the end) runs followRoad, which
// walks these steps of IntakeRoad in order; a step that refuses the job aborts it and the road
// ends there. Whatever the end, takeInIppJob then removes the kept document.
//   1. passesChecks    no printer, copies out of range, a format that cannot print: refused
//                      before the first wait, so the client's answer already says so
//   2. keep            the document as received goes to disk; the answer waits for it (and
//                      tells the client to try again when there is no room)
//   3. inflate         gzip data is inflated on the worker pool
//   4. decode          what cannot be read or is too large is refused (a JPEG by its header,
//                      the print road decodes it; other pictures in full); URF becomes JPEG
//   5. route           the emulated printer's size and mode, or strip by aspect
//   6. storeUntilKept  the photo's file goes into "airprint/" and the photo into the store,
//                      tried again while that fails (a full disk)
//   7. print           in the job's place in the line; completed once CUPS completed it (its
//                      print file, too, is written again while there is no room)

namespace halvex {
namespace {

const QString kAirprintEvent = QStringLiteral("airprint");

QString extensionFor(const std::optional<QString> &format, bool isUrf)
{
    if (isUrf || format == QStringLiteral("image/jpeg"))
        return QStringLiteral(".jpg");
    if (format == QStringLiteral("image/png"))
        return QStringLiteral(".png");
    return QStringLiteral(".bin");
}

// How a write on the road that fails (a full disk) is tried again: the store step's pace and limit.
RetryLimits writeRetry(const IppIntakeLimits &limits)
{
    RetryLimits retry;
    retry.interval = limits.storeRetryInterval;
    retry.limit = limits.storeRetryFor;
    return retry;
}

struct PixelSize {
    int width = 0;
    int height = 0;
};

// The picture's size from its header, without decoding it.
std::optional<PixelSize> readPixelSize(const QByteArray &bytes, QString *error)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid()) {
        if (error)
            *error = reader.errorString();
        return std::nullopt;
    }
    return PixelSize{size.width(), size.height()};
}

// The received document as it came, with what is needed to take it in again, kept before
// the client hears the job was accepted (the answer waits for it): a crash between the
// answer and the stored photo then loses nothing (see runIppRecovery).
QCoro::Task<void> keepReceivedJob(QString dataPath, IppJobPtr job, std::optional<VirtualPrinterEntry> entry,
                                  qint64 receivedAt)
{
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    meta["job_id"] = job->id();
    meta["received_at"] = receivedAt;
    meta["copies"] = job->copies();
    const auto text = [](const std::optional<QString> &v) {
        return v ? nlohmann::ordered_json(v->toStdString()) : nlohmann::ordered_json(nullptr);
    };
    meta["document_format"] = text(job->documentFormat());
    meta["compression"] = text(job->compression());
    meta["job_name"] = text(job->jobName());
    meta["user_name"] = text(job->userName());
    meta["printer_key"] = entry ? nlohmann::ordered_json(entry->key.toStdString()) : nlohmann::ordered_json(nullptr);
    // Written on the worker pool: a document of megabytes would hold the event loop for
    // milliseconds. The facts come last and whole (written aside, then renamed): a received
    // document counts only with them. No flush to the disk before the answer; the files are
    // flushed on the pool right after.
    const QString metaPath = dataPath + kReceivedMetaSuffix;
    auto keep = [dataPath, metaPath, document = job->documentData(), facts = QByteArray::fromStdString(meta.dump())] {
        const QString aside = metaPath + QStringLiteral(".part");
        try {
            writeFileOrRemove(dataPath, document);
            writeFileOrRemove(aside, facts);
            if (std::rename(QFile::encodeName(aside).constData(), QFile::encodeName(metaPath).constData()) != 0)
                throw std::runtime_error(("cannot write " + metaPath + ": " + std::strerror(errno)).toStdString());
        } catch (...) {
            QFile::remove(aside);
            QFile::remove(dataPath);
            throw;
        }
    };
    QCoro::Task<void> keeping = onWorkerPool(std::move(keep), PoolPriority::io());
    co_await std::move(keeping);
    syncFilesOffLoop({dataPath, metaPath});
}

// Gives the photo's file the document's bytes. A document stored as it came is the kept
// file itself under a second name (its bytes are on the disk once, flushed with the kept
// file, and removing the kept name later leaves them); where no link can be made (another
// file system, no links, a leftover under the name) they are written into the photo's file.
// Nothing writes into a photo's file afterwards, which would change the kept name's bytes too.
void storePhotoFile(const QString &path, const QString &keptPath, const QByteArray &bytes)
{
    if (!keptPath.isEmpty() && ::link(QFile::encodeName(keptPath).constData(), QFile::encodeName(path).constData()) == 0)
        return;
    writeFileOrRemove(path, bytes);
}

// Lets the answer that waits for a kept document go, however the keeping ended.
struct AnswerRelease {
    std::shared_ptr<QPromise<void>> answer;
    ~AnswerRelease() { answer->finish(); }
};

QStringList receivedJobFiles(const QString &dataPath)
{
    if (dataPath.isEmpty())
        return {};
    return {dataPath + kReceivedMetaSuffix, dataPath};
}

// Whether the bytes are a JPEG (by content): the print road decodes every JPEG itself (it
// prints PNG), so the intake reads only its header and the picture is decoded once.
bool isJpeg(const QByteArray &bytes)
{
    return bytes.size() >= 3 && uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xD8 && uchar(bytes[2]) == 0xFF;
}

// Decodes the picture in full on the thread pool: its header alone does not show a
// truncated or forged file. (The task is named before the await: README, Conventions.)
QCoro::Task<bool> decodes(QByteArray bytes)
{
    QCoro::Task<bool> decoding = onWorkerPool([bytes] { return !imaging::decodeImage(bytes).isNull(); });
    const bool whole = co_await std::move(decoding);
    co_return whole;
}

struct UrfResult {
    std::optional<QByteArray> jpeg;
    bool complete = false;
    QStringList notes;  // the decoder's debug lines, logged back on the event loop
};

QCoro::Task<UrfResult> decodeUrf(QByteArray bytes)
{
    QCoro::Task<UrfResult> decoding = onWorkerPool([bytes] {
        UrfResult result;
        result.jpeg = UrfDecoder::decodeToJpeg(bytes, &result.complete, &result.notes);
        return result;
    });
    UrfResult result = co_await std::move(decoding);
    for (const QString &line : result.notes)
        log::debug(line);
    co_return result;
}

struct IntakeRun {
    QString receivedPath;  // the received document's file while the intake holds it
};

// One network job on its road from the received document to the printed photo, with what
// each step hands the next. It lives in followRoad's frame, which waits on every step.
struct IntakeRoad {
    IntakeRoad(const IppIntakeServices &services, const IppJobPtr &job, const std::optional<VirtualPrinterEntry> &entry,
               const IppIntakeLimits &limits, const QString &prefix)
        : services(services), job(job), entry(entry), limits(limits), prefix(prefix)
    {
    }

    const IppIntakeServices &services;
    const IppJobPtr &job;
    const std::optional<VirtualPrinterEntry> &entry;
    const IppIntakeLimits &limits;
    const QString &prefix;
    const std::optional<QString> format = job->documentFormat();
    const QString formatText = format.value_or(QString());
    QByteArray data = job->documentData();
    bool asReceived = true;  // data holds the bytes as they came (not inflated)
    int copies = 0;
    bool isUrf = false;
    qint64 t = 0;  // when the job was received, in microseconds
    QString path;  // where the photo's file is stored
    PixelSize size;
    std::optional<QByteArray> urfJpeg;
    std::optional<UrfDimensions> raster;
    bool isStrip = false;
    Photo photo;

    void say(const QString &rest) const { log::debug(prefix + rest); }

    // Logs what arrived.
    void sayReceived() const;
    // Refuses a job that cannot print before anything waits: no printer, copies, format.
    bool passesChecks();
    // Keeps the document as received; the client's answer waits for it.
    QCoro::Task<void> keep(IntakeRun &run);
    // Inflates gzip data on the thread pool.
    QCoro::Task<void> inflate();
    // Refuses what does not decode or is too large; URF becomes JPEG.
    QCoro::Task<bool> decode();
    // The pixel size of a picture that is no URF, from its header.
    bool readPictureSize();
    // Refuses a size that is empty or above the pixel limit.
    bool sizeFits() const;
    // Writes the photo's file into the "airprint" folder.
    QCoro::Task<void> store(const IntakeRun &run);
    // Stores the file and adds the photo, trying again while that fails (a full disk).
    QCoro::Task<void> storeUntilKept(IntakeRun &run);
    bool stored = false;
    // The print's options: the emulated printer's size and mode, or strip by aspect.
    PrintOptions route();
    // Adds the photo; its record then holds the job instead of the received document.
    QCoro::Task<void> addPhoto(IntakeRun &run);
    // Prints the photo in the job's place in the line and completes the job.
    QCoro::Task<void> print(HandOffOrder::Ticket &place, PrintOptions options);
};

void IntakeRoad::sayReceived() const
{
    say(QStringLiteral(" received: %1 (%2 bytes, format: %3, copies: %4)")
            .arg(job->jobName().value_or(QStringLiteral("untitled")))
            .arg(data.size())
            .arg(formatText.isEmpty() ? QStringLiteral("unknown") : formatText)
            .arg(job->copies()));
}

bool IntakeRoad::passesChecks()
{
    if (!services.selectedPrinter || !services.selectedPrinter()) {
        say(QStringLiteral(": No printer configured, aborting"));
        job->abort(QStringLiteral("No printer configured"));
        return false;
    }
    copies = job->copies();
    if (copies < limits.minCopies || copies > limits.maxCopies) {
        say(QStringLiteral(": Copies %1 outside %2-%3, aborting").arg(copies).arg(limits.minCopies).arg(limits.maxCopies));
        job->abort(QStringLiteral("Copies %1 outside %2-%3").arg(copies).arg(limits.minCopies).arg(limits.maxCopies));
        return false;
    }

    if (!IppOperations::isAcceptedFormat(format)) {
        if (formatText == QStringLiteral("application/pdf"))
            say(QStringLiteral(": PDF not supported, aborting"));
        else
            say(QStringLiteral(": Unsupported format \"%1\"").arg(formatText));
        job->abort(QStringLiteral("Document format \"%1\" not supported").arg(formatText));
        return false;
    }
    isUrf = formatText == QStringLiteral("image/urf");
    return true;
}

QCoro::Task<void> IntakeRoad::keep(IntakeRun &run)
{
    // Kept before the client hears the job was accepted: a crash from here on leaves the
    // document to be taken up again at the next start.
    t = nowMicros();
    const QString stem = QStringLiteral("ipp_%1_%2").arg(job->id()).arg(t);
    path = QDir(services.airprintFolder).filePath(stem + extensionFor(format, isUrf));
    const QString receivedPath = QDir(services.airprintFolder).filePath(stem + kReceivedSuffix);
    auto answer = std::make_shared<QPromise<void>>();
    answer->start();
    job->holdAnswerUntil(answer->future());
    {
        const AnswerRelease release{answer};
        try {
            if (!QDir().mkpath(services.airprintFolder))
                throw std::runtime_error(("cannot create the folder " + services.airprintFolder).toStdString());
            QCoro::Task<void> keeping = keepReceivedJob(receivedPath, job, entry, t);
            co_await std::move(keeping);
        } catch (const std::exception &) {
            // Not kept, so not accepted: the client is told to send it again later (the disk
            // may be full for a while), as when every work place is taken.
            job->refuseAnswer(IppStatus::busy, QStringLiteral("The document could not be stored; try again later"));
            throw;
        }
    }
    run.receivedPath = receivedPath;
}

QCoro::Task<void> IntakeRoad::inflate()
{
    // Inflated on the thread pool: the refusals before need no inflated data, so they still
    // come before the first wait.
    if (looksGzipped(data)) {
        if (job->compression() == QStringLiteral("gzip"))
            say(QStringLiteral(": Decompressing gzip data (%1 bytes)...").arg(data.size()));
        else
            say(QStringLiteral(": Detected gzip (no compression attr), decompressing..."));
        const qint64 maxInflated = limits.maxInflatedBytes;
        auto inflating = [compressed = data, maxInflated] { return inflateGzip(compressed, maxInflated); };
        data = QByteArray();
        asReceived = false;
        QByteArray inflated = co_await onWorkerPool(inflating);
        data = std::move(inflated);
        say(QStringLiteral(": Decompressed to %1 bytes").arg(data.size()));
    }
}

QCoro::Task<bool> IntakeRoad::decode()
{
    // Nothing is stored whose header does not read, and nothing is printed that does not decode.
    if (isUrf) {
        raster = UrfDecoder::getDimensions(data);
        QByteArray urf = std::move(data);
        QCoro::Task<UrfResult> decoding = decodeUrf(std::move(urf));
        const UrfResult decoded = co_await std::move(decoding);
        if (!decoded.jpeg) {
            say(QStringLiteral(": URF decode failed"));
            job->abort(QStringLiteral("URF document does not decode"));
            co_return false;
        }
        if (!decoded.complete) {
            say(QStringLiteral(": URF document ends before its last row, aborting"));
            job->abort(QStringLiteral("URF document is truncated"));
            co_return false;
        }
        urfJpeg = decoded.jpeg;
        if (auto read = readPixelSize(*urfJpeg, nullptr))
            size = *read;
        else if (raster)
            size = PixelSize{int(raster->width), int(raster->height)};
    } else if (!readPictureSize()) {
        co_return false;
    }

    if (!sizeFits())
        co_return false;
    // A JPEG's pixels are decoded by the print road, which refuses one that does not decode
    // (the job is aborted with the reason); any other picture may reach CUPS as it came (a
    // PNG), so it is decoded here in full first.
    if (!isUrf && !isJpeg(data)) {
        QCoro::Task<bool> decoding = decodes(data);
        const bool whole = co_await std::move(decoding);
        if (!whole) {
            say(QStringLiteral(": Picture does not decode, aborting"));
            job->abort(QStringLiteral("Picture does not decode"));
            co_return false;
        }
    }
    co_return true;
}

bool IntakeRoad::readPictureSize()
{
    QString error;
    const std::optional<PixelSize> read = readPixelSize(data, &error);
    if (!read) {
        say(QStringLiteral(": Failed to read dimensions: ") + error);
        job->abort(QStringLiteral("Picture cannot be read: ") + error);
        return false;
    }
    size = *read;
    return true;
}

bool IntakeRoad::sizeFits() const
{
    if (size.width <= 0 || size.height <= 0) {
        say(QStringLiteral(": Invalid dimensions %1x%2").arg(size.width).arg(size.height));
        job->abort(QStringLiteral("Invalid dimensions %1x%2").arg(size.width).arg(size.height));
        return false;
    }
    if (qint64(size.width) * size.height > limits.maxPixels) {
        say(QStringLiteral(": Image too large %1x%2 (max %3 pixels), aborting")
                .arg(size.width)
                .arg(size.height)
                .arg(limits.maxPixels));
        job->abort(QStringLiteral("Image too large %1x%2").arg(size.width).arg(size.height));
        return false;
    }
    return true;
}

QCoro::Task<void> IntakeRoad::store(const IntakeRun &run)
{
    co_await services.ensureAirPrint();
    if (isUrf) {
        QCoro::Task<void> storing = onWorkerPool([path = path, jpeg = *urfJpeg] { writeFileOrRemove(path, jpeg); }, PoolPriority::io());
        co_await std::move(storing);
        say(QStringLiteral(": URF decoded to JPEG (%1x%2, %3 bytes%4)")
                .arg(size.width)
                .arg(size.height)
                .arg(urfJpeg->size())
                .arg(raster ? QStringLiteral(", URF dpi=%1").arg(raster->dpi) : QString()));
        urfJpeg.reset();
    } else {
        const QString keptPath = asReceived ? run.receivedPath : QString();
        QCoro::Task<void> storing =
            onWorkerPool([path = path, keptPath, data = data] { storePhotoFile(path, keptPath, data); }, PoolPriority::io());
        co_await std::move(storing);
        // The file holds the document now; an inflated copy is not kept for the print.
        data = QByteArray();
    }
    stored = true;
}

QCoro::Task<void> IntakeRoad::storeUntilKept(IntakeRun &run)
{
    // The client has been told the job is accepted and its document is on disk: a failure
    // here (no room for the photo's file or record) does not lose it, the job waits for room.
    const std::function<QCoro::Task<void>()> storing = [this, &run]() -> QCoro::Task<void> {
        if (!stored) {
            QCoro::Task<void> writing = store(run);
            co_await std::move(writing);
        }
        QCoro::Task<void> adding = addPhoto(run);
        co_await std::move(adding);
    };
    const std::function<void(const QString &)> sayRetry = [this](const QString &error) {
        log::error(prefix + QStringLiteral(": photo not stored yet, trying again in %1 s: %2")
                                .arg(limits.storeRetryInterval.count() / 1000.0)
                                .arg(error));
    };
    const std::function<bool()> wanted = [job = job] { return !job->isFinished(); };
    QCoro::Task<void> retrying = retryWhileFailing(storing, writeRetry(limits), sayRetry, wanted);
    co_await std::move(retrying);
}

PrintOptions IntakeRoad::route()
{
    PrintOptions options;
    // A job the client cancels while it is being prepared is not handed to CUPS (and one
    // CUPS already has is cancelled there).
    options.handOffWanted = [job = job] { return job->state() != IppJobState::canceled; };
    // The job is completed only when CUPS completed it.
    options.followCupsJob = limits.cupsJob;
    // While CUPS cannot be reached the job waits, and its client can read why.
    options.onCupsWait = [job = job](const QString &reason) { job->setStateMessage(reason); };
    // The print's own files wait for room as the photo's did: the job is accepted.
    options.writeRetry = writeRetry(limits);
    if (entry) {
        options.forcedSize = entry->printSize;
        options.forcedMode = entry->printMode;
        isStrip = entry->printMode == PrintMode::strip;
        say(QStringLiteral(": %1x%2 routed to virtual printer \"%3\" (%4 %5)")
                .arg(size.width)
                .arg(size.height)
                .arg(entry->name, entry->printSize ? entry->printSize->displayName : QString(),
                     nameOf(entry->printMode)));
    } else {
        const double ratio = double(std::max(size.width, size.height)) / double(std::min(size.width, size.height));
        isStrip = ratio >= 2.5;
        say(QStringLiteral(": %1x%2 (aspect %3, %4), routing to printer (legacy)")
                .arg(size.width)
                .arg(size.height)
                .arg(QString::number(ratio, 'f', 1), isStrip ? QStringLiteral("strip") : QStringLiteral("normal")));
    }
    return options;
}

QCoro::Task<void> IntakeRoad::addPhoto(IntakeRun &run)
{
    photo.id = QStringLiteral("ipp-%1-%2").arg(job->id()).arg(t);
    photo.fileId = photo.id;
    photo.address = QStringLiteral("ipp-job-%1").arg(job->id());
    photo.isStrip = isStrip;
    photo.copies = copies;
    photo.width = size.width;
    photo.height = size.height;
    photo.eventcode = kAirprintEvent;
    photo.timestamp = t;
    photo.imageType = QStringLiteral("photo");
    photo.path = path;
    photo.source = PhotoSource::external;
    co_await services.addPhoto(photo);
    // The photo's record holds the job from here on; the photo need not wait for the removal.
    removeFilesOffLoop(receivedJobFiles(run.receivedPath));
    run.receivedPath.clear();
}

QCoro::Task<void> IntakeRoad::print(HandOffOrder::Ticket &place, PrintOptions options)
{
    // A client that cancelled the job meanwhile does not want it printed.
    if (job->state() == IppJobState::canceled) {
        say(QStringLiteral(": Canceled by the client, not printing"));
        co_return;
    }
    QList<Photo> batch;
    batch.append(photo);
    if (place.held())
        co_await services.arrivals->turn(place);
    // The printer takes the photo's place in its own line as the call starts.
    QCoro::Task<void> printing = services.print(std::move(batch), copies, std::move(options));
    place.finish();
    co_await std::move(printing);
    if (job->state() == IppJobState::canceled)
        co_return;
    job->markCompleted();
    say(QStringLiteral(" completed successfully"));
}

// The road of one network job: check, keep, inflate, decode, route, store, print.
QCoro::Task<void> followRoad(IppIntakeServices services, IppJobPtr job, std::optional<VirtualPrinterEntry> entry,
                             IppIntakeLimits limits, IntakeRun &run)
{
    const QString prefix = QStringLiteral("[IPP] Job #") + QString::number(job->id());
    // The job's place in the line, taken before the first wait: given up when the job reaches
    // the printer or ends.
    HandOffOrder::Ticket place = services.arrivals ? services.arrivals->take() : HandOffOrder::Ticket();
    IntakeRoad road(services, job, entry, limits, prefix);
    std::optional<QString> failure;
    try {
        road.sayReceived();
        if (!road.passesChecks())
            co_return;
        QCoro::Task<void> keeping = road.keep(run);
        co_await std::move(keeping);
        // The road and the kept file have the document: the job lets go of it, so that its
        // buffer is free for the next upload once the road is done with it (IppBodyBuffer).
        job->releaseDocumentData();
        QCoro::Task<void> inflating = road.inflate();
        co_await std::move(inflating);
        QCoro::Task<bool> decoding = road.decode();
        const bool decoded = co_await std::move(decoding);
        if (!decoded)
            co_return;
        if (job->isFinished())
            co_return;  // cancelled while it was decoded
        PrintOptions options = road.route();
        QCoro::Task<void> storing = road.storeUntilKept(run);
        co_await std::move(storing);
        QCoro::Task<void> printing = road.print(place, std::move(options));
        co_await std::move(printing);
        co_return;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    log::error(prefix + QStringLiteral(" failed: ") + *failure);
    if (job->state() != IppJobState::canceled)
        job->abort(*failure);
}

} // namespace

QCoro::Task<void> takeInIppJob(IppIntakeServices services, IppJobPtr job, std::optional<VirtualPrinterEntry> entry,
                               IppIntakeLimits limits)
{
    IntakeRun run;
    QCoro::Task<void> intake = followRoad(std::move(services), std::move(job), std::move(entry), limits, run);
    co_await std::move(intake);
    // Whatever the end, the job is over: only a crash leaves the received document behind.
    if (const QStringList files = receivedJobFiles(run.receivedPath); !files.isEmpty()) {
        QCoro::Task<void> removing = onWorkerPool([files] {
            for (const QString &file : files)
                QFile::remove(file);
        });
        co_await std::move(removing);
    }
}

} // namespace halvex
