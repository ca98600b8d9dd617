#include "ipp_job_intake.h"

#include "ipp/gzip_inflate.h"
#include "ipp/ipp_operations.h"
#include "ipp/urf_decoder.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

#include <QDir>
#include <QFile>
#include <QImageReader>

#include <algorithm>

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

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = file.errorString();
        file.close();
        QFile::remove(path);
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, why).toStdString());
    }
}

struct PixelSize {
    int width = 0;
    int height = 0;
};

// The picture's size from its header, without decoding it.
std::optional<PixelSize> readPixelSize(const QString &path, QString *error)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!size.isValid()) {
        if (error)
            *error = reader.errorString();
        return std::nullopt;
    }
    return PixelSize{size.width(), size.height()};
}

void removeQuietly(const QString &path)
{
    QFile::remove(path);
}

} // namespace

QCoro::Task<void> receiveIppJob(IppIntakeServices services, IppJobPtr job, std::optional<VirtualPrinterEntry> entry,
                                IppIntakeLimits limits)
{
    const QString prefix = QStringLiteral("[IPP] Job #") + QString::number(job->id());
    const auto say = [&prefix](const QString &rest) { log::debug(prefix + rest); };
    const std::optional<QString> format = job->documentFormat();
    const QString formatText = format.value_or(QString());
    QByteArray data = job->documentData();
    std::optional<QString> failure;
    try {
        say(QStringLiteral(" received: %1 (%2 bytes, format: %3, copies: %4)")
                .arg(job->jobName().value_or(QStringLiteral("untitled")))
                .arg(data.size())
                .arg(formatText.isEmpty() ? QStringLiteral("unknown") : formatText)
                .arg(job->copies()));

        if (!services.selectedPrinter || !services.selectedPrinter()) {
            say(QStringLiteral(": No printer configured, aborting"));
            job->abort();
            co_return;
        }
        const int copies = job->copies();
        if (copies < limits.minCopies || copies > limits.maxCopies) {
            say(QStringLiteral(": Copies %1 outside %2-%3, aborting").arg(copies).arg(limits.minCopies).arg(limits.maxCopies));
            job->abort();
            co_return;
        }

        if (!IppOperations::isAcceptedFormat(format)) {
            if (formatText == QStringLiteral("application/pdf"))
                say(QStringLiteral(": PDF not supported, aborting"));
            else
                say(QStringLiteral(": Unsupported format \"%1\"").arg(formatText));
            job->abort();
            co_return;
        }
        const bool isUrf = formatText == QStringLiteral("image/urf");

        // Inflated on the thread pool: the refusals above need no inflated data, so they
        // still come before the first wait.
        if (looksGzipped(data)) {
            if (job->compression() == QStringLiteral("gzip"))
                say(QStringLiteral(": Decompressing gzip data (%1 bytes)...").arg(data.size()));
            else
                say(QStringLiteral(": Detected gzip (no compression attr), decompressing..."));
            const qint64 maxInflated = limits.maxInflatedBytes;
            auto inflate = [compressed = data, maxInflated] { return inflateGzip(compressed, maxInflated); };
            data = QByteArray();
            QByteArray inflated = co_await onWorkerPool(inflate);
            data = std::move(inflated);
            say(QStringLiteral(": Decompressed to %1 bytes").arg(data.size()));
        }

        co_await services.ensureAirPrint();
        if (!QDir().mkpath(services.airprintFolder))
            throw std::runtime_error(("cannot create the folder " + services.airprintFolder).toStdString());
        const qint64 t = nowMicros();
        const QString path = QDir(services.airprintFolder)
                                 .filePath(QStringLiteral("ipp_%1_%2").arg(job->id()).arg(t) + extensionFor(format, isUrf));

        PixelSize size;
        if (isUrf) {
            struct Decoded {
                std::optional<QByteArray> jpeg;
                QStringList notes;
            };
            auto decode = [raster = data] {
                Decoded d;
                d.jpeg = UrfDecoder::decodeToJpeg(raster, &d.notes);
                return d;
            };
            const Decoded decoded = co_await onWorkerPool(decode);
            for (const QString &line : decoded.notes)
                log::debug(line);
            const std::optional<QByteArray> &jpeg = decoded.jpeg;
            if (!jpeg) {
                say(QStringLiteral(": URF decode failed"));
                job->abort();
                co_return;
            }
            writeFile(path, *jpeg);
            const std::optional<UrfDimensions> raster = UrfDecoder::getDimensions(data);
            data = QByteArray();
            if (auto read = readPixelSize(path, nullptr))
                size = *read;
            else if (raster)
                size = PixelSize{int(raster->width), int(raster->height)};
            say(QStringLiteral(": URF decoded to JPEG (%1x%2, %3 bytes%4)")
                    .arg(size.width)
                    .arg(size.height)
                    .arg(jpeg->size())
                    .arg(raster ? QStringLiteral(", URF dpi=%1").arg(raster->dpi) : QString()));
        } else {
            writeFile(path, data);
            // The file holds the document now; an inflated copy is not kept for the print.
            data = QByteArray();
            QString error;
            const std::optional<PixelSize> read = readPixelSize(path, &error);
            if (!read) {
                say(QStringLiteral(": Failed to read dimensions: ") + error);
                removeQuietly(path);
                job->abort();
                co_return;
            }
            size = *read;
        }

        if (size.width <= 0 || size.height <= 0) {
            say(QStringLiteral(": Invalid dimensions %1x%2").arg(size.width).arg(size.height));
            removeQuietly(path);
            job->abort();
            co_return;
        }
        if (qint64(size.width) * size.height > limits.maxPixels) {
            say(QStringLiteral(": Image too large %1x%2 (max %3 pixels), aborting")
                    .arg(size.width)
                    .arg(size.height)
                    .arg(limits.maxPixels));
            removeQuietly(path);
            job->abort();
            co_return;
        }

        PrintOptions options;
        // A job the client cancels while it is being prepared is not handed to CUPS.
        options.handOffWanted = [job] { return job->state() != IppJobState::canceled; };
        bool isStrip = false;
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

        Photo photo;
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

        // A client that cancelled the job meanwhile does not want it printed.
        if (job->state() == IppJobState::canceled) {
            say(QStringLiteral(": Canceled by the client, not printing"));
            co_return;
        }
        QList<Photo> batch;
        batch.append(photo);
        co_await services.print(std::move(batch), copies, std::move(options));
        if (job->state() == IppJobState::canceled)
            co_return;
        job->markCompleted();
        say(QStringLiteral(" completed successfully"));
        co_return;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    log::error(prefix + QStringLiteral(" failed: ") + *failure);
    if (job->state() != IppJobState::canceled)
        job->abort();
}

} // namespace halvex
