#pragma once

// The image operations that prepare a photo for the printer: quarter turn, strip
// doubling with centre crop, bleed, simple pixel adjustment and PNG conversion.
//
// The steps work in the codec's working formats (print_image_codec.h): an opaque photo stays
// in 24-bit RGB throughout, and a step's input is let go on the pool as soon as its result
// exists (the asynchronous variants take the image by value: hand it over with std::move).
//
// The plain functions are pure (they touch only their arguments and may run on any thread);
// the asynchronous ones run the same work on Qt's global thread pool, awaited on the event
// loop, and log their debug lines there. Each operation exists twice: on a decoded image (what the print pipeline chains, so
// that a photo is decoded once and encoded once however many steps it needs) and on the
// bytes of an image file, answering PNG bytes. Both give the same pixels.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "platform/worker_pool.h"
#include "printing/image/print_image_codec.h"

#include <optional>
#include <stdexcept>

namespace halvex::printsteps {

// A step that could not decode its input image.
class DecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Decodes bytes by content or throws DecodeError(message); the header's pixel size is
// checked before anything is decoded. A JPEG may be decoded reduced (imaging::decodeImage).
[[nodiscard]] QImage decodeOrThrow(const QByteArray &bytes, const char *message, int reduction = 1);
QCoro::Task<QImage> decodeOrThrowAsync(QByteArray bytes, const char *message, PoolPriority priority = {},
                                       int reduction = 1);
// The same for the image in a file, read and decoded in one piece of work on the pool; a file
// that cannot be read throws std::runtime_error with the reason.
QCoro::Task<QImage> decodeFileOrThrowAsync(QString path, const char *message, PoolPriority priority = {},
                                           int reduction = 1);

// --- on decoded images -------------------------------------------------------------

// Turned 90 degrees clockwise: the result is H wide and W high.
[[nodiscard]] QImage rotate90(const QImage &image);
QCoro::Task<QImage> rotate90Async(QImage image, PoolPriority priority = {});

// Two copies of the image, one above the other (landscape) or side by side, cropped
// around the centre to width / height = aspect.
[[nodiscard]] QImage doubleThenCenterCrop(const QImage &image, bool landscape, double aspect);
QCoro::Task<QImage> doubleThenCenterCropAsync(QImage image, bool landscape, double aspect,
                                              PoolPriority priority = {});

// The image made exactly width x height pixels, filled: scaled by one factor for both axes
// until it covers the page, and cut around the centre to it. An image of that size already is
// answered as it is.
[[nodiscard]] QImage fillPage(const QImage &image, int width, int height);
// How fillPage fills a page from a picture of that size: the size it resizes the picture to
// and the page's window in it.
struct PageFill {
    QSize resized;
    QRect window;
};
[[nodiscard]] PageFill pageFillOf(QSize image, int width, int height);
QCoro::Task<QImage> fillPageAsync(QImage image, int width, int height, PoolPriority priority = {});
// The PNG of the page filled with the JPEG in the file decoded at 1/reduction (the pixels of
// decodeFileOrThrowAsync, fillPage and the PNG), made while the JPEG is decoded
// (imaging::encodeResizedPngWhileDecodingAsync). Nothing when the file holds no colour JPEG
// that decoder reads whole: decodeFileOrThrowAsync then decodes it, or names the failure. A
// file that cannot be read throws as there.
QCoro::Task<std::optional<imaging::EncodedPng>> filledPagePngOfJpegFileAsync(QString path, int width, int height,
                                                                            PoolPriority priority = {},
                                                                            int reduction = 1);

// The image enlarged (positive bleed) or shrunk inside a white border (negative bleed)
// for a page of widthMm x heightMm, shifted by the offsets; same pixel size as the input.
// The debug lines go to notes when given, else to the log.
[[nodiscard]] QImage applyBleed(const QImage &image, double widthMm, double heightMm, double bleedHorizontalMm,
                                double bleedVerticalMm, double offsetXMm, double offsetYMm, QStringList *notes);
QCoro::Task<QImage> applyBleed(QImage image, double widthMm, double heightMm, double bleedHorizontalMm,
                               double bleedVerticalMm, double offsetXMm, double offsetYMm, PoolPriority priority = {});

// The image grown by scalePixels on every side (cropped) or shrunk inside a white
// border, shifted by the pixel offsets; same pixel size. Nothing when the scale is so
// negative that nothing would be left: the input stays as it is (the asynchronous variant
// then answers the input itself).
[[nodiscard]] std::optional<QImage> applySimpleAdjustment(const QImage &image, int scalePixels, int offsetXPixels,
                                                          int offsetYPixels, QStringList *notes);
QCoro::Task<QImage> applySimpleAdjustment(QImage image, int scalePixels, int offsetXPixels, int offsetYPixels,
                                          PoolPriority priority = {});

// --- on image file bytes (answers PNG bytes) ---------------------------------------

QCoro::Task<QByteArray> rotateImage90(QByteArray bytes);
QCoro::Task<QByteArray> doubleThenCenterCrop(QByteArray bytes, bool landscape, double aspect);
QCoro::Task<QByteArray> applyBleed(QByteArray bytes, double widthMm, double heightMm, double bleedHorizontalMm,
                                   double bleedVerticalMm, double offsetXMm, double offsetYMm);
// Answers the input bytes unchanged when the scale is too negative.
QCoro::Task<QByteArray> applySimpleAdjustment(QByteArray bytes, int scalePixels, int offsetXPixels,
                                              int offsetYPixels);
QCoro::Task<QByteArray> convertToPng(QByteArray bytes);

// --- files ---------------------------------------------------------------------------

// Creates a new file for an intermediate image beside `beside`, named prefix + stem +
// ".png", or, when a file of that name exists, prefix + stem + "-" + a random token +
// ".png". Never replaces an existing file. Writes and flushes the bytes; answers the path.
QString writeNewImageFile(const QString &folder, const QString &prefix, const QString &stem, const QByteArray &bytes);
// The same for a PNG in the pieces the encoder made, written without joining them.
QString writeNewImageFile(const QString &folder, const QString &prefix, const QString &stem,
                          const imaging::EncodedPng &png);

} // namespace halvex::printsteps
