/*
 * Turns, doubles and crops, fills, bleeds and nudges pictures for a printed page, and writes the
 * results as new PNG files. Each transform has a plain form that works on the calling thread; its
 * awaited form moves the picture to the worker pool and runs the same arithmetic there. The forms
 * that take bytes chain three awaited stages: decode, transform, encode to PNG. Geometry is
 * settled first, so that only pixels landing on the page are resized where the step allows it.
 * Failures travel as exceptions, and debug lines made on the pool are carried back and logged
 * after the await.
 */
#include "printing/image/print_image_steps.h"

#include "printing/image/print_image_codec.h"
#include "printing/image/pixel_buffer_pool.h"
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

// Halves go away from zero on both sides (2.5 gives 3, -2.5 gives -3), so offsets of equal size
// and opposite sign move a picture by the same number of pixels.
int roundHalfAway(double v)
{
    return int(std::round(v));
}

// A canvas of the size whose pixels outside `covered` are opaque white; those inside are left
// for the caller to write.
QImage whiteCanvas(int width, int height, QImage::Format format = QImage::Format_RGB32, QRect covered = {})
{
    QImage canvas = imaging::pooledImage(width, height, format);
    if (canvas.isNull())
        throw std::runtime_error("out of memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                                 " image");
    // White is every byte 0xFF in both opaque formats (RGB888, and RGB32 with its alpha byte).
    covered &= canvas.rect();
    // The fill counts in bytes, 3 a pixel for RGB888 and 4 for RGB32. On a canvas 100 pixels wide
    // with columns 10 to 89 covered, a covered row gets 10 white pixels on the left and 10 from
    // column 90 on. An empty `covered` makes every row wholly white.
    const int bytesPerPixel = canvas.depth() / 8;
    const size_t rowBytes = size_t(width) * size_t(bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        uchar *row = canvas.scanLine(y);
        if (covered.isEmpty() || y < covered.top() || y > covered.bottom()) {
            std::memset(row, 0xFF, rowBytes);
            continue;
        }
        std::memset(row, 0xFF, size_t(covered.left()) * size_t(bytesPerPixel));
        const size_t right = size_t(covered.right() + 1) * size_t(bytesPerPixel);
        std::memset(row + right, 0xFF, rowBytes - right);
    }
    return canvas;
}

// The part of a picture of `size` drawn at `at` that falls on a canvas of `canvas` size, in
// the picture's own coordinates.
QRect visiblePart(QSize size, QPoint at, QSize canvas)
{
    // Seen from the picture, the canvas starts at -at. A 120x120 picture drawn at (-10,-10) on a
    // 100x100 canvas shows its columns and rows 10 to 109. The result is empty when the two do not
    // meet, which callers must test before resizing.
    return QRect(QPoint(0, 0), size) & QRect(-at, canvas);
}

// Draws the picture onto the canvas at (x, y), blending by its alpha, clipped to the canvas.
void drawOnto(QImage &canvas, const QImage &picture, int x, int y)
{
    // The painter lives only for this call, so it has finished with the canvas before the caller
    // hands the canvas on.
    QPainter painter(&canvas);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPoint(x, y), picture);
}

std::string fileError(const QFile &file, const char *what)
{
    return std::string(what) + " " + file.fileName().toStdString() + ": " + file.errorString().toStdString();
}

} // namespace

// Turns the decoder's null answer into a DecodeError carrying the caller's message, so code after
// it can count on a picture. Null covers both bytes that hold no image and a picture above the
// pixel limit.
QImage decodeOrThrow(const QByteArray &bytes, const char *message, int reduction)
{
    QImage image = imaging::decodeImage(bytes, reduction);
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

// Called after the await by the steps that gathered their lines on the pool, which keeps the lines
// in the order they were made.
void logNotes(const QStringList &notes)
{
    for (const QString &line : notes)
        log::debug(line);
}

// A transform made row by row (or band by band).
struct RowJob {
    // The picture being made. makeRow writes through a raw pointer into its pixels, so it must
    // stay alive, and must not be given another buffer, until the last row is done. Moving the job
    // is fine, since that leaves the pixel buffer where it is.
    QImage out;
    // How many times makeRow is to be called, with 0 to rows - 1. It counts bands of 16 output
    // rows for a turn and single rows for a doubling. The calls write separate rows, so none
    // depends on another's result.
    int rows = 0;
    std::function<void(int)> makeRow;

    // Good for one run: it moves the finished picture out and leaves the job without one.
    QImage runAll()
    {
        for (int y = 0; y < rows; ++y)
            makeRow(y);
        return std::move(out);
    }
};

// Prepares a clockwise quarter turn: the top left pixel ends at the top right, and the bottom left
// one at the top left. The source is held by a shared pointer inside makeRow, so the job does not
// depend on the caller's image staying alive.
RowJob rotateJob(const QImage &image)
{
    auto source = std::make_shared<QImage>(imaging::toWorkingFormat(image));
    const int w = source->width();
    const int h = source->height();
    RowJob job;
    job.out = imaging::pooledImage(h, w, source->format());
    if (job.out.isNull())
        throw std::runtime_error("out of memory while turning the image");
    // Output row y is source column y read from the bottom row up; done in bands of 16
    // output rows so that every source row is read once per band.
    job.rows = (w + 15) / 16;
    // The pixel address is taken once, before any row is made, because bits() may detach a shared
    // image. Rows are then found with bytesPerLine(), not width times pixel size, since image rows
    // can be padded.
    uchar *outBits = job.out.bits();
    const qsizetype outStride = job.out.bytesPerLine();
    const bool packed = source->format() == QImage::Format_RGB888;
    job.makeRow = [source, w, h, outBits, outStride, packed](int band) {
        // A picture 100 pixels wide makes (100 + 15) / 16 = 7 bands; the last one starts at 96 and
        // is cut at 100 by the min.
        const int y0 = band * 16;
        const int y1 = std::min(w, y0 + 16);
        for (int sy = 0; sy < h; ++sy) {
            // Source row sy becomes output column h - 1 - sy, so the bottom row lands in column 0.
            // Within the band, the inner loops walk right along the source row and down that
            // output column.
            const int x = h - 1 - sy;
            if (packed) {
                const uchar *src = source->constScanLine(sy) + size_t(y0) * 3;
                uchar *dst = outBits + qsizetype(y0) * outStride + size_t(x) * 3;
                for (int y = y0; y < y1; ++y, src += 3, dst += outStride) {
                    dst[0] = src[0];
                    dst[1] = src[1];
                    dst[2] = src[2];
                }
                continue;
            }
            const auto *src = reinterpret_cast<const quint32 *>(source->constScanLine(sy));
            for (int y = y0; y < y1; ++y)
                reinterpret_cast<quint32 *>(outBits + y * outStride)[x] = src[y];
        }
    };
    return job;
}

// Lays two copies of the picture together, one above the other for landscape and side by side
// otherwise, and cuts the centre of that sheet to `aspect` (width over height). The sheet itself
// is never allocated; makeRow works out which copy each piece of an output row comes from.
RowJob doubleJob(const QImage &image, bool landscape, double aspect)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // infinity needs the second test.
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
    // Only the side that is too long is cut. A 600x900 picture side by side makes a 1200x900
    // sheet, ratio 1.33; for an aspect of 1.0 the width is cut to 900 and left becomes 150.
    if (aspect < current)
        cropW = roundHalfAway(ch * aspect);
    else if (aspect > current)
        cropH = roundHalfAway(cw / aspect);
    // An extreme aspect can round a side to 0: a height of 900 at aspect 0.0005 gives 0.45. The
    // clamp keeps at least one pixel and never more than the sheet has.
    cropW = std::clamp(cropW, 1, cw);
    cropH = std::clamp(cropH, 1, ch);
    const int left = (cw - cropW) / 2;
    const int top = (ch - cropH) / 2;

    // Only the cropped window of the two-copy canvas is built. Paper is white: a translucent
    // picture is blended over white (and made opaque), as on every other road; an opaque one
    // keeps its format.
    const bool translucent = source->format() == QImage::Format_ARGB32_Premultiplied;
    RowJob job;
    job.out = imaging::pooledImage(cropW, cropH, translucent ? QImage::Format_RGB32 : source->format());
    if (job.out.isNull())
        throw std::runtime_error("out of memory for the doubled strip");
    job.rows = cropH;
    const size_t bytesPerPixel = size_t(source->depth() / 8);
    uchar *outBits = job.out.bits();
    const qsizetype outStride = job.out.bytesPerLine();
    job.makeRow = [=](int y) {
        // Pixels from..from + count of a source row to the output row at `to`.
        auto copySpan = [translucent, bytesPerPixel](uchar *dstRow, int to, const uchar *srcRow, int from,
                                                      int count) {
            if (!translucent) {
                std::memcpy(dstRow + size_t(to) * bytesPerPixel, srcRow + size_t(from) * bytesPerPixel,
                            size_t(count) * bytesPerPixel);
                return;
            }
            // Premultiplied: over white each channel is c + (255 - alpha), never above 255.
            const auto *src = reinterpret_cast<const quint32 *>(srcRow) + from;
            // The premultiplied colour never exceeds its alpha, which is what keeps the sum within
            // a byte. A channel of 64 at alpha 128 becomes 64 + 127 = 191, and a fully transparent
            // pixel becomes 255.
            auto *dst = reinterpret_cast<quint32 *>(dstRow) + to;
            for (int i = 0; i < count; ++i) {
                const quint32 p = src[i];
                const quint32 gap = 255u - (p >> 24);
                dst[i] = 0xFF000000u | ((((p >> 16) & 0xFFu) + gap) << 16) | ((((p >> 8) & 0xFFu) + gap) << 8)
                         | ((p & 0xFFu) + gap);
            }
        };
        // Rows past the first copy wrap to the second. With landscape copies of 900x600 cut to
        // 900x600, top is 300: output row 0 reads source row 300, and output row 300 is sheet row
        // 600, so it reads source row 0.
        const int cy = top + y;
        const uchar *srcRow = source->constScanLine(cy < h ? cy : cy - h);
        uchar *dstRow = outBits + y * outStride;
        if (landscape) {
            copySpan(dstRow, 0, srcRow, left, cropW);
            return;
        }
        // Side by side: columns [left, w) from the first copy, the rest from the second.
        const int firstCount = std::clamp(w - left, 0, cropW);
        if (firstCount > 0)
            copySpan(dstRow, 0, srcRow, left, firstCount);
        const int secondStart = std::max(left, w) - w;
        if (cropW > firstCount)
            copySpan(dstRow, firstCount, srcRow, secondStart, cropW - firstCount);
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
        // The job holds its own source by now. Dropping the captured image lets the input's buffer
        // go before the rows are made, if nothing else uses it and the working format needed a
        // conversion.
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

// Works out the size to resize to and the page-sized window to keep. A 3000x2000 picture on a
// 1200x1800 page takes the larger of 0.4 and 0.9, is resized to 2700x1800, and keeps 1200 columns
// from column 750.
PageFill pageFillOf(QSize image, int width, int height)
{
    if (image.isEmpty() || width < 1 || height < 1)
        throw std::runtime_error("cannot fill a page with an empty image");
    const int w = image.width();
    const int h = image.height();
    // One factor for both axes, the one that makes the picture cover the page; the side
    // that overshoots is cut evenly on both ends.
    const double scale = std::max(double(width) / w, double(height) / h);
    // Taking at least the page size guards against rounding that falls a pixel short, which would
    // put the window outside the resized picture.
    const int nw = std::max(width, roundHalfAway(w * scale));
    const int nh = std::max(height, roundHalfAway(h * scale));
    return PageFill{QSize(nw, nh), QRect((nw - width) / 2, (nh - height) / 2, width, height)};
}

QImage fillPage(const QImage &image, int width, int height)
{
    if (image.isNull() || width < 1 || height < 1)
        throw std::runtime_error("cannot fill a page with an empty image");
    // A picture that already has the page's size is returned as it is, in its own format and
    // without resampling.
    if (image.width() == width && image.height() == height)
        return image;
    const PageFill fill = pageFillOf(image.size(), width, height);
    QImage filled = imaging::resizeBicubic(image, fill.resized.width(), fill.resized.height(), fill.window);
    if (filled.isNull())
        throw std::runtime_error("out of memory while filling the page");
    return filled;
}

QCoro::Task<QImage> fillPageAsync(QImage image, int width, int height, PoolPriority priority)
{
    if (image.isNull() || width < 1 || height < 1)
        throw std::runtime_error("cannot fill a page with an empty image");
    if (image.width() == width && image.height() == height)
        co_return image;
    // The page's rows are resized in bands on every pool thread at once: a single photo's
    // road waits for its fill.
    const PageFill fill = pageFillOf(image.size(), width, height);
    QImage filled = co_await imaging::resizeBicubicAsync(std::move(image), fill.resized.width(),
                                                         fill.resized.height(), fill.window, priority);
    if (filled.isNull())
        throw std::runtime_error("out of memory while filling the page");
    co_return filled;
}

// Scales the picture about the page's centre by one factor for both axes and shifts it by the
// offset, keeping the pixel size of the input. Growth crops what passes the edges; shrinking
// leaves a white border. Lines go to `notes` when given, as they must be on the pool.
QImage applyBleed(const QImage &image, double widthMm, double heightMm, double bleedHorizontalMm,
                  double bleedVerticalMm, double offsetXMm, double offsetYMm, QStringList *notes)
{
    if (!(widthMm > 0.0) || !(heightMm > 0.0))
        throw std::runtime_error("invalid print size for bleed");
    const int w = image.width();
    const int h = image.height();
    // Bleed is added on both sides. On a 100x150 mm print, 3 mm each way gives 1.06 and 1.04.
    const double sx = (widthMm + 2.0 * bleedHorizontalMm) / widthMm;
    const double sy = (heightMm + 2.0 * bleedVerticalMm) / heightMm;
    const bool enlarging = sx >= 1.0 || sy >= 1.0;
    // When either axis grows, the larger factor wins, so the picture covers the asked bleed on
    // both axes. When both shrink, the smaller wins, so both borders are at least as wide as
    // asked.
    const double s = enlarging ? std::max(sx, sy) : std::min(sx, sy);
    const int nw = roundHalfAway(w * s);
    const int nh = roundHalfAway(h * s);
    if (nw < 1 || nh < 1)
        throw std::runtime_error("bleed leaves nothing of the picture");
    // The picture's pixels stand for the whole print: 1000 pixels over 100 mm is 10 a millimetre,
    // so an offset of 2.5 mm is 25 pixels.
    const double pxPerMmX = w / widthMm;
    const double pxPerMmY = h / heightMm;
    int ox = roundHalfAway(offsetXMm * pxPerMmX);
    int oy = roundHalfAway(offsetYMm * pxPerMmY);

    if (enlarging) {
        const int cx = roundHalfAway((nw - w) / 2.0);
        const int cy = roundHalfAway((nh - h) / 2.0);
        // The offset may use up the overshoot but no more, so the enlarged picture still covers
        // the page. At 1000 pixels and scale 1.06 the width is 1060 and the offset stays within 30
        // either way.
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

    const int cx = roundHalfAway((w - nw) / 2.0);
    const int cy = roundHalfAway((h - nh) / 2.0);
    // Here the limit is the border: a width of 960 on 1000 leaves 20 pixels a side, and the
    // picture can shift by no more. When rounding an odd border still pushes it a pixel over the
    // edge, visiblePart trims that.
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
    const QPoint at(cx + ox, cy + oy);
    if (image.hasAlphaChannel()) {
        QImage resized = imaging::resizeBicubic(image, nw, nh);
        if (resized.isNull())
            throw std::runtime_error("out of memory while resizing for bleed");
        QImage canvas = whiteCanvas(w, h);
        drawOnto(canvas, resized, at.x(), at.y());
        return canvas;
    }
    // An opaque picture is resized straight into the page, only where it lands on it.
    const QImage source = imaging::toWorkingFormat(image);
    const QRect visible = visiblePart(QSize(nw, nh), at, QSize(w, h));
    // The canvas leaves the covered part unwritten, so that part and the rectangle resized below
    // must be the same one. `visible` is in picture coordinates and is moved by `at` to reach the
    // canvas.
    QImage canvas = whiteCanvas(w, h, source.format(), visible.translated(at));
    if (!visible.isEmpty())
        imaging::resizeBicubicOnto(canvas, at + visible.topLeft(), source, nw, nh, visible);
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
        // Passing a notes pointer picks the plain overload, which does the work right here on the
        // pool thread.
        r.image = applyBleed(source, widthMm, heightMm, bleedHorizontalMm, bleedVerticalMm, offsetXMm, offsetYMm,
                             &r.notes);
        return r;
    };
    Result result = co_await onWorkerPool(std::move(work), priority);
    logNotes(result.notes);
    co_return std::move(result.image);
}

// Adds scalePixels to each of the four sides, so both axes change by the same number of pixels and
// proportions may shift: 1000x1500 with 20 becomes 1040x1540. The result keeps the input's size,
// with white where the picture does not reach. Nothing is returned when the scale leaves no
// picture.
std::optional<QImage> applySimpleAdjustment(const QImage &image, int scalePixels, int offsetXPixels, int offsetYPixels,
                                            QStringList *notes)
{
    const int w = image.width();
    const int h = image.height();
    // Computed in 64 bits so that a huge scale cannot overflow before the checks; the upper limit
    // then makes the later casts to int exact.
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
    // Only the part of the resized picture that lands on the canvas is computed.
    const QPoint at(x, y);
    // Offsets are not limited here, so the picture can be pushed wholly off the canvas. The result
    // is then a plain white page, and no resize is asked for.
    const QRect visible = visiblePart(QSize(int(nw), int(nh)), at, QSize(w, h));
    if (image.hasAlphaChannel()) {
        QImage canvas = whiteCanvas(w, h);
        if (visible.isEmpty())
            return canvas;
        QImage resized = imaging::resizeBicubic(image, int(nw), int(nh), visible);
        if (resized.isNull())
            throw std::runtime_error("out of memory while resizing for adjustment");
        drawOnto(canvas, resized, x + visible.left(), y + visible.top());
        return canvas;
    }
    // An opaque picture is resized straight into the canvas.
    const QImage source = imaging::toWorkingFormat(image);
    QImage canvas = whiteCanvas(w, h, source.format(), visible.translated(at));
    if (!visible.isEmpty())
        imaging::resizeBicubicOnto(canvas, at + visible.topLeft(), source, int(nw), int(nh), visible);
    return canvas;
}

namespace {

// The adjusted image, or the input itself (changed false) when the scale leaves nothing.
struct Adjusted {
    QImage image;
    // Tells an untouched picture from an adjusted one, so that the form working on bytes can skip
    // encoding.
    bool changed = false;
};

QCoro::Task<Adjusted> adjustOnPool(QImage image, int scalePixels, int offsetXPixels, int offsetYPixels,
                                   PoolPriority priority)
{
    struct Result {
        Adjusted adjusted;
        QStringList notes;
    };
    auto work = [=, image = std::move(image)]() mutable {
        Result r;
        QImage source = std::move(image);
        std::optional<QImage> adjusted =
            applySimpleAdjustment(source, scalePixels, offsetXPixels, offsetYPixels, &r.notes);
        r.adjusted.changed = adjusted.has_value();
        r.adjusted.image = adjusted ? std::move(*adjusted) : std::move(source);
        return r;
    };
    Result result = co_await onWorkerPool(std::move(work), priority);
    logNotes(result.notes);
    co_return std::move(result.adjusted);
}

} // namespace

QCoro::Task<QImage> applySimpleAdjustment(QImage image, int scalePixels, int offsetXPixels, int offsetYPixels,
                                          PoolPriority priority)
{
    Adjusted adjusted = co_await adjustOnPool(std::move(image), scalePixels, offsetXPixels, offsetYPixels, priority);
    co_return std::move(adjusted.image);
}

// The message is kept as a bare pointer until the work has run, so it must outlive the task; the
// callers here pass string literals.
QCoro::Task<QImage> decodeOrThrowAsync(QByteArray bytes, const char *message, PoolPriority priority, int reduction)
{
    auto work = [bytes = std::move(bytes), message, reduction]() mutable {
        const QByteArray source = std::move(bytes);
        return decodeOrThrow(source, message, reduction);
    };
    co_return co_await onWorkerPool(std::move(work), priority);
}

QCoro::Task<QImage> decodeFileOrThrowAsync(QString path, const char *message, PoolPriority priority, int reduction)
{
    // Reading the file happens on the pool together with decoding, so the awaiting thread does not
    // block on the disk.
    auto work = [path, message, reduction] { return decodeOrThrow(imaging::readImageFile(path), message, reduction); };
    co_return co_await onWorkerPool(std::move(work), priority);
}

QCoro::Task<std::optional<imaging::EncodedPng>> filledPagePngOfJpegFileAsync(QString path, int width, int height,
                                                                            PoolPriority priority, int reduction)
{
    if (width < 1 || height < 1)
        throw std::runtime_error("cannot fill a page with an empty image");
    // Runs on the pool once the decoded size is known, so it sees the reduced picture: a 6000x4000
    // JPEG at reduction 2 is fitted as 3000x2000. An empty answer from the encoder is passed on,
    // and the caller then has to take the decode, fill and encode road.
    const std::function<imaging::ResizedWindow(QSize)> fill = [width, height](QSize picture) {
        const PageFill page = pageFillOf(picture, width, height);
        return imaging::ResizedWindow{page.resized, page.window};
    };
    co_return co_await imaging::encodeResizedPngWhileDecodingAsync(path, reduction, fill, priority);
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
    // The bytes are passed on without a move because they may be needed again: when the scale
    // leaves nothing, the input is answered exactly as it came, not as a new PNG.
    QImage image = co_await decodeOrThrowAsync(bytes, message);
    Adjusted adjusted = co_await adjustOnPool(std::move(image), scalePixels, offsetXPixels, offsetYPixels, {});
    if (!adjusted.changed)
        co_return bytes;
    co_return co_await imaging::encodePngAsync(std::move(adjusted.image));
}

QCoro::Task<QByteArray> convertToPng(QByteArray bytes)
{
    const char *message = "Failed to decode source image for PNG conversion";
    QImage image = co_await decodeOrThrowAsync(std::move(bytes), message);
    co_return co_await imaging::encodePngAsync(std::move(image));
}

namespace {

// Creates a file that did not exist before and answers its path. The first try uses the plain
// name; later tries add a dash and eight random hex digits, as in name-0000beef.png, up to 100
// tries in all.
QString writeNewImageFile(const QString &folder, const QString &prefix, const QString &stem,
                          const std::vector<QByteArrayView> &pieces)
{
    const QDir dir(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = prefix + stem;
        if (attempt > 0)
            name += QStringLiteral("-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        QFile file(dir.filePath(name + QStringLiteral(".png")));
        // NewOnly fails when the name exists (also as a dangling link): nothing is replaced.
        // Unbuffered: the pieces go to the file as they are, not through a copy.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            try {
                writeOpenFileInPlace(file, pieces);
            } catch (...) {
                file.remove();  // ours, and half written
                throw;
            }
            return file.fileName();
        }
        // Only a taken name is worth another try. A dangling link does not count as existing,
        // hence the second test. Other failures, such as a missing folder, would repeat under any
        // name and are thrown at once.
        if (file.exists() || QFileInfo(file.fileName()).isSymLink())
            continue;
        throw std::runtime_error(fileError(file, "cannot create"));
    }
    throw std::runtime_error("cannot find a free file name for " + (prefix + stem).toStdString());
}

} // namespace

QString writeNewImageFile(const QString &folder, const QString &prefix, const QString &stem, const QByteArray &bytes)
{
    return writeNewImageFile(folder, prefix, stem, std::vector<QByteArrayView>{bytes});
}

QString writeNewImageFile(const QString &folder, const QString &prefix, const QString &stem,
                          const imaging::EncodedPng &png)
{
    // The pieces are views into `png`, which has to stay alive until the write returns; going
    // piece by piece avoids one buffer of the whole file.
    return writeNewImageFile(folder, prefix, stem, png.pieces());
}

} // namespace halvex::printsteps
