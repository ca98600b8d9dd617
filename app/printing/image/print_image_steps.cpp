#include "printing/image/print_image_steps.h"

#include "printing/image/print_image_codec.h"
#include "models/number_format.h"
#include "platform/durable_file.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/worker_pool.h"

namespace halvex::printsteps {

namespace {

int roundHalfAway(double v)
{
    return int(std::round(v));
}

QImage whiteCanvas(int width, int height)
{
    QImage canvas(width, height, QImage::Format_RGB32);
    if (canvas.isNull())
        throw std::runtime_error("out of memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                                 " image");
    canvas.fill(QColor(255, 255, 255, 255));
    return canvas;
}

// Draws the picture onto the canvas at (x, y), blending by its alpha, clipped to the canvas.
void drawOnto(QImage &canvas, const QImage &picture, int x, int y)
{
    QPainter painter(&canvas);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPoint(x, y), picture);
}

std::string fileError(const QFile &file, const char *what)
{
    return std::string(what) + " " + file.fileName().toStdString() + ": " + file.errorString().toStdString();
}

} // namespace

QImage decodeOrThrow(const QByteArray &bytes, const char *message)
{
    QImage image = imaging::decodeImage(bytes);
    if (image.isNull())
        throw DecodeError(message);
    return image;
}

namespace {

// A debug line of a step: kept for the caller when it collects them (work on the pool logs
// nothing itself), else logged at once.
void note(QStringList *notes, const QString &line)
{
    if (notes)
        notes->append(line);
    else
        log::debug(line);
}

void logNotes(const QStringList &notes)
{
    for (const QString &line : notes)
        log::debug(line);
}

// A transform made row by row (or band by band).
struct RowJob {
    QImage out;
    int rows = 0;
    std::function<void(int)> makeRow;

    QImage runAll()
    {
        for (int y = 0; y < rows; ++y)
            makeRow(y);
        return std::move(out);
    }
};

RowJob rotateJob(const QImage &image)
{
    auto source = std::make_shared<QImage>(imaging::toWorkingFormat(image));
    const int w = source->width();
    const int h = source->height();
    RowJob job;
    job.out = QImage(h, w, source->format());
    if (job.out.isNull())
        throw std::runtime_error("out of memory while turning the image");
    // Output row y is source column y read from the bottom row up; done in bands of 16
    // output rows so that every source row is read once per band.
    job.rows = (w + 15) / 16;
    uchar *outBits = job.out.bits();
    const qsizetype outStride = job.out.bytesPerLine();
    job.makeRow = [source, w, h, outBits, outStride](int band) {
        const int y0 = band * 16;
        const int y1 = std::min(w, y0 + 16);
        for (int sy = 0; sy < h; ++sy) {
            const auto *src = reinterpret_cast<const quint32 *>(source->constScanLine(sy));
            const int x = h - 1 - sy;
            for (int y = y0; y < y1; ++y)
                reinterpret_cast<quint32 *>(outBits + y * outStride)[x] = src[y];
        }
    };
    return job;
}

RowJob doubleJob(const QImage &image, bool landscape, double aspect)
{
    if (!(aspect > 0.0) || !std::isfinite(aspect))
        throw std::runtime_error("invalid target aspect ratio");
    auto source = std::make_shared<QImage>(imaging::toWorkingFormat(image));
    const int w = source->width();
    const int h = source->height();
    const int cw = landscape ? w : 2 * w;
    const int ch = landscape ? 2 * h : h;
    int cropW = cw;
    int cropH = ch;
    const double current = double(cw) / double(ch);
    if (aspect < current)
        cropW = roundHalfAway(ch * aspect);
    else if (aspect > current)
        cropH = roundHalfAway(cw / aspect);
    cropW = std::clamp(cropW, 1, cw);
    cropH = std::clamp(cropH, 1, ch);
    const int left = (cw - cropW) / 2;
    const int top = (ch - cropH) / 2;

    // Only the cropped window of the two-copy canvas is built. Paper is white: a translucent
    // picture is blended over white (and made opaque), as on every other road.
    RowJob job;
    job.out = QImage(cropW, cropH, QImage::Format_RGB32);
    if (job.out.isNull())
        throw std::runtime_error("out of memory for the doubled strip");
    job.rows = cropH;
    const bool translucent = source->format() == QImage::Format_ARGB32_Premultiplied;
    uchar *outBits = job.out.bits();
    const qsizetype outStride = job.out.bytesPerLine();
    job.makeRow = [=](int y) {
        auto copySpan = [translucent](quint32 *dst, const quint32 *src, int count) {
            if (!translucent) {
                std::memcpy(dst, src, size_t(count) * 4);
                return;
            }
            // Premultiplied: over white each channel is c + (255 - alpha), never above 255.
            for (int i = 0; i < count; ++i) {
                const quint32 p = src[i];
                const quint32 gap = 255u - (p >> 24);
                dst[i] = 0xFF000000u | ((((p >> 16) & 0xFFu) + gap) << 16) | ((((p >> 8) & 0xFFu) + gap) << 8)
                         | ((p & 0xFFu) + gap);
            }
        };
        const int cy = top + y;
        const auto *srcRow = reinterpret_cast<const quint32 *>(source->constScanLine(cy < h ? cy : cy - h));
        auto *dstRow = reinterpret_cast<quint32 *>(outBits + y * outStride);
        if (landscape) {
            copySpan(dstRow, srcRow + left, cropW);
            return;
        }
        // Side by side: columns [left, w) from the first copy, the rest from the second.
        const int firstCount = std::clamp(w - left, 0, cropW);
        if (firstCount > 0)
            copySpan(dstRow, srcRow + left, firstCount);
        const int secondStart = std::max(left, w) - w;
        if (cropW > firstCount)
            copySpan(dstRow + firstCount, srcRow + secondStart, cropW - firstCount);
    };
    return job;
}

} // namespace

QImage rotate90(const QImage &image)
{
    return rotateJob(image).runAll();
}

QCoro::Task<QImage> rotate90Async(QImage image, PoolPriority priority)
{
    auto work = [image = std::move(image)]() mutable {
        RowJob job = rotateJob(image);
        image = QImage();
        return job.runAll();
    };
    co_return co_await onWorkerPool(std::move(work), priority);
}

QImage doubleThenCenterCrop(const QImage &image, bool landscape, double aspect)
{
    return doubleJob(image, landscape, aspect).runAll();
}

QCoro::Task<QImage> doubleThenCenterCropAsync(QImage image, bool landscape, double aspect, PoolPriority priority)
{
    auto work = [image = std::move(image), landscape, aspect]() mutable {
        RowJob job = doubleJob(image, landscape, aspect);
        image = QImage();
        return job.runAll();
    };
    co_return co_await onWorkerPool(std::move(work), priority);
}

QImage applyBleed(const QImage &image, double widthMm, double heightMm, double bleedHorizontalMm,
                  double bleedVerticalMm, double offsetXMm, double offsetYMm, QStringList *notes)
{
    if (!(widthMm > 0.0) || !(heightMm > 0.0))
        throw std::runtime_error("invalid print size for bleed");
    const int w = image.width();
    const int h = image.height();
    const double sx = (widthMm + 2.0 * bleedHorizontalMm) / widthMm;
    const double sy = (heightMm + 2.0 * bleedVerticalMm) / heightMm;
    const bool enlarging = sx >= 1.0 || sy >= 1.0;
    const double s = enlarging ? std::max(sx, sy) : std::min(sx, sy);
    const int nw = roundHalfAway(w * s);
    const int nh = roundHalfAway(h * s);
    if (nw < 1 || nh < 1)
        throw std::runtime_error("bleed leaves nothing of the picture");
    const double pxPerMmX = w / widthMm;
    const double pxPerMmY = h / heightMm;
    int ox = roundHalfAway(offsetXMm * pxPerMmX);
    int oy = roundHalfAway(offsetYMm * pxPerMmY);

    if (enlarging) {
        const int cx = roundHalfAway((nw - w) / 2.0);
        const int cy = roundHalfAway((nh - h) / 2.0);
        ox = std::clamp(ox, -cx, cx);
        oy = std::clamp(oy, -cy, cy);
        note(notes, QStringLiteral("  Bleed UP: scale=%1 centerCrop=(%2,%3) offset=(%4,%5) -> crop=(%6,%7)")
                       .arg(formatDouble(s))
                       .arg(cx)
                       .arg(cy)
                       .arg(ox)
                       .arg(oy)
                       .arg(cx - ox)
                       .arg(cy - oy));
        // Rounding both halves up can put the far edge one pixel past the picture; keep
        // the page size and move the window back inside instead.
        const int left = std::clamp(cx - ox, 0, nw - w);
        const int top = std::clamp(cy - oy, 0, nh - h);
        // Only the window that stays on the page is resized.
        QImage cropped = imaging::resizeBicubic(image, nw, nh, QRect(left, top, w, h));
        if (cropped.isNull())
            throw std::runtime_error("out of memory while resizing for bleed");
        return cropped;
    }

    QImage resized = imaging::resizeBicubic(image, nw, nh);
    if (resized.isNull())
        throw std::runtime_error("out of memory while resizing for bleed");
    QImage canvas = whiteCanvas(w, h);
    const int cx = roundHalfAway((w - nw) / 2.0);
    const int cy = roundHalfAway((h - nh) / 2.0);
    ox = std::clamp(ox, -cx, cx);
    oy = std::clamp(oy, -cy, cy);
    note(notes, QStringLiteral("  Bleed DOWN: scale=%1 center=(%2,%3) offset=(%4,%5) -> pos=(%6,%7)")
                   .arg(formatDouble(s))
                   .arg(cx)
                   .arg(cy)
                   .arg(ox)
                   .arg(oy)
                   .arg(cx + ox)
                   .arg(cy + oy));
    drawOnto(canvas, resized, cx + ox, cy + oy);
    return canvas;
}

QCoro::Task<QImage> applyBleed(QImage image, double widthMm, double heightMm, double bleedHorizontalMm,
                               double bleedVerticalMm, double offsetXMm, double offsetYMm, PoolPriority priority)
{
    struct Result {
        QImage image;
        QStringList notes;
    };
    auto work = [=, image = std::move(image)]() mutable {
        Result r;
        const QImage source = std::move(image);
        r.image = applyBleed(source, widthMm, heightMm, bleedHorizontalMm, bleedVerticalMm, offsetXMm, offsetYMm,
                             &r.notes);
        return r;
    };
    Result result = co_await onWorkerPool(std::move(work), priority);
    logNotes(result.notes);
    co_return std::move(result.image);
}

std::optional<QImage> applySimpleAdjustment(const QImage &image, int scalePixels, int offsetXPixels, int offsetYPixels,
                                            QStringList *notes)
{
    const int w = image.width();
    const int h = image.height();
    const qint64 nw = qint64(w) + 2 * qint64(scalePixels);
    const qint64 nh = qint64(h) + 2 * qint64(scalePixels);
    if (nw <= 0 || nh <= 0) {
        note(notes, QStringLiteral("  Simple adjustment: scale too negative, returning original"));
        return std::nullopt;
    }
    if (nw > 100000 || nh > 100000)
        throw std::runtime_error("scale too large for adjustment");
    const int x = offsetXPixels + int((w - nw) / 2);
    const int y = offsetYPixels + int((h - nh) / 2);
    note(notes, QStringLiteral("  Simple adjustment: scale=%1 offset=(%2,%3) -> pos=(%4,%5) scaled=%6x%7 canvas=%8x%9")
                   .arg(scalePixels)
                   .arg(offsetXPixels)
                   .arg(offsetYPixels)
                   .arg(x)
                   .arg(y)
                   .arg(nw)
                   .arg(nh)
                   .arg(w)
                   .arg(h));
    QImage canvas = whiteCanvas(w, h);
    // Only the part of the resized picture that lands on the canvas is computed.
    const QRect visible = QRect(0, 0, int(nw), int(nh)) & QRect(-x, -y, w, h);
    if (visible.isEmpty())
        return canvas;
    QImage resized = imaging::resizeBicubic(image, int(nw), int(nh), visible);
    if (resized.isNull())
        throw std::runtime_error("out of memory while resizing for adjustment");
    drawOnto(canvas, resized, x + visible.left(), y + visible.top());
    return canvas;
}

QCoro::Task<std::optional<QImage>> applySimpleAdjustment(QImage image, int scalePixels, int offsetXPixels,
                                                         int offsetYPixels, PoolPriority priority)
{
    struct Result {
        std::optional<QImage> image;
        QStringList notes;
    };
    auto work = [=, image = std::move(image)]() mutable {
        Result r;
        const QImage source = std::move(image);
        r.image = applySimpleAdjustment(source, scalePixels, offsetXPixels, offsetYPixels, &r.notes);
        return r;
    };
    Result result = co_await onWorkerPool(std::move(work), priority);
    logNotes(result.notes);
    co_return std::move(result.image);
}

QCoro::Task<QImage> decodeOrThrowAsync(QByteArray bytes, const char *message, PoolPriority priority)
{
    auto work = [bytes = std::move(bytes), message]() mutable {
        const QByteArray source = std::move(bytes);
        return decodeOrThrow(source, message);
    };
    co_return co_await onWorkerPool(std::move(work), priority);
}

QCoro::Task<QByteArray> rotateImage90(QByteArray bytes)
{
    const char *message = "Failed to decode source image for rotation";
    QImage image = co_await decodeOrThrowAsync(std::move(bytes), message);
    QImage turned = co_await rotate90Async(std::move(image));
    co_return co_await imaging::encodePngAsync(std::move(turned));
}

QCoro::Task<QByteArray> doubleThenCenterCrop(QByteArray bytes, bool landscape, double aspect)
{
    const char *message = "Failed to decode source image";
    QImage image = co_await decodeOrThrowAsync(std::move(bytes), message);
    QImage doubled = co_await doubleThenCenterCropAsync(std::move(image), landscape, aspect);
    co_return co_await imaging::encodePngAsync(std::move(doubled));
}

QCoro::Task<QByteArray> applyBleed(QByteArray bytes, double widthMm, double heightMm, double bleedHorizontalMm,
                                   double bleedVerticalMm, double offsetXMm, double offsetYMm)
{
    const char *message = "Failed to decode source image for bleed";
    QImage image = co_await decodeOrThrowAsync(std::move(bytes), message);
    QImage result = co_await applyBleed(std::move(image), widthMm, heightMm, bleedHorizontalMm, bleedVerticalMm,
                                        offsetXMm, offsetYMm);
    co_return co_await imaging::encodePngAsync(std::move(result));
}

QCoro::Task<QByteArray> applySimpleAdjustment(QByteArray bytes, int scalePixels, int offsetXPixels, int offsetYPixels)
{
    const char *message = "Failed to decode source image for adjustment";
    QImage image = co_await decodeOrThrowAsync(bytes, message);
    std::optional<QImage> result = co_await applySimpleAdjustment(std::move(image), scalePixels, offsetXPixels,
                                                                  offsetYPixels);
    if (!result)
        co_return bytes;
    co_return co_await imaging::encodePngAsync(std::move(*result));
}

QCoro::Task<QByteArray> convertToPng(QByteArray bytes)
{
    const char *message = "Failed to decode source image for PNG conversion";
    QImage image = co_await decodeOrThrowAsync(std::move(bytes), message);
    co_return co_await imaging::encodePngAsync(std::move(image));
}

QString writeNewImageFile(const QString &folder, const QString &prefix, const QString &stem, const QByteArray &bytes)
{
    const QDir dir(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = prefix + stem;
        if (attempt > 0)
            name += QStringLiteral("-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        QFile file(dir.filePath(name + QStringLiteral(".png")));
        // NewOnly fails when the name exists (also as a dangling link): nothing is replaced.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            try {
                writeOpenFileInPlace(file, bytes);
            } catch (...) {
                file.remove();  // ours, and half written
                throw;
            }
            return file.fileName();
        }
        if (file.exists() || QFileInfo(file.fileName()).isSymLink())
            continue;
        throw std::runtime_error(fileError(file, "cannot create"));
    }
    throw std::runtime_error("cannot find a free file name for " + (prefix + stem).toStdString());
}

} // namespace halvex::printsteps
