#pragma once

// Image codec and transforms used on the way to the printer: decoding by content, PNG
// encoding (compression level 6, Paeth filter on every row) and bicubic resizing.
// An opaque photo stays in 24-bit RGB (QImage::Format_RGB888) from the decoder to the PNG
// rows; the large buffers come from the pixel buffer pool (pixel_buffer_pool.h).
// The plain functions run where they are called and touch nothing but their arguments, so
// they may run on any thread. The *Async variants give exactly the same result, computed on
// Qt's global thread pool (a PNG in bands of rows at once), and are awaited on the event loop.

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <qcoro/qcorotask.h>

#include "platform/worker_pool.h"
#include "printing/image/pixel_buffer_pool.h"

#include <functional>
#include <optional>
#include <vector>

namespace halvex::imaging {

// The largest picture the print pipeline decodes, in pixels. Whatever takes pictures in
// (the network print intake) admits no more than this, so everything admitted can print.
constexpr qint64 kMaxDecodedPixels = 60'000'000;

// Decodes an image from its bytes, recognising the format from the content (never
// from a file name). Answers a null image when the bytes hold no decodable image or a
// picture above kMaxDecodedPixels. A colour JPEG comes as RGB888, other pictures as the
// image library reads them. A reduction of 2, 4 or 8 decodes a JPEG at that fraction of
// its size (each side rounded up) straight from the compressed data, which is far quicker
// than decoding it whole; other formats are decoded whole whatever it says.
[[nodiscard]] QImage decodeImage(const QByteArray &bytes, int reduction = 1);

// The bytes of an image file, read whole (not mapped: a file cut short while mapped would kill
// the process); a file that cannot be read throws std::runtime_error("cannot read <path>:
// <reason>").
[[nodiscard]] QByteArray readImageFile(const QString &path);

// The largest of the JPEG decoder's reductions (1, 2, 4, 8) that leaves a picture of `picture`
// pixels at least `needed` on both sides: what a picture that will be shrunk to cover
// `needed` can be decoded at without losing any detail the result keeps.
[[nodiscard]] int decodeReductionFor(QSize picture, QSize needed);

// A PNG file as the encoder made it, in its pieces: the signature and header, one IDAT
// chunk a band (in buffers of the pool) and the end. Written out piece by piece it needs no
// buffer of its whole size; joined() gives the same bytes in one.
struct EncodedPng {
    QByteArray head;
    std::vector<PooledBytes> chunks;
    std::vector<qsizetype> chunkSizes;
    QByteArray tail;

    [[nodiscard]] std::vector<QByteArrayView> pieces() const;
    [[nodiscard]] QByteArray joined() const;
};

// PNG bytes of the image: 8-bit RGB, or RGBA when the image has an alpha channel. The
// stream is deflated in bands of rows joined into one standard zlib stream.
[[nodiscard]] QByteArray encodePng(const QImage &image);
QCoro::Task<QByteArray> encodePngAsync(QImage image, PoolPriority priority = {});
// How a PNG is cut into bands: by its size (about a megabyte each, deflated at once on the
// pool), or one band, when other work fills the pool anyway (joining bands costs a walk
// through each band's stream).
enum class PngBands { bySize, one };
QCoro::Task<EncodedPng> encodePngPiecesAsync(QImage image, PoolPriority priority = {},
                                            PngBands bands = PngBands::bySize);
// The PNG of resizeBicubic(image, fullWidth, fullHeight, window), the same bytes as encoding
// that image, without making it: each band resizes its own rows where it is deflated, so a
// page is never held whole and its resize spreads over the pool with its deflate. The image
// must be 24-bit RGB (QImage::Format_RGB888).
QCoro::Task<EncodedPng> encodeResizedPngPiecesAsync(QImage image, int fullWidth, int fullHeight, QRect window,
                                                   PoolPriority priority = {}, PngBands bands = PngBands::bySize);
[[nodiscard]] QByteArray encodeResizedPng(const QImage &image, int fullWidth, int fullHeight, QRect window);
// How a picture is resized for its PNG: to `full` pixels, of which the window is kept.
struct ResizedWindow {
    QSize full;
    QRect window;
};
// The PNG that encodeResizedPngPiecesAsync makes of decodeImage(readImageFile(path),
// reduction), resized as `resize` answers for the decoded picture's size (it runs on the
// pool), made while the JPEG is being decoded: one task on the pool runs the decoder into the
// picture, reading the file a slice at a time as it goes, and starts each band on the pool as
// soon as the rows that band reads are decoded, so the PNG is ready about when the decode
// ends. The same pixels; the bands are cut smaller. Nothing, once every band started has
// ended, when the file holds no colour JPEG that this decoder reads whole (decodeImage then
// reads it its other way, or answers nothing). A file that cannot be read throws as
// readImageFile does.
QCoro::Task<std::optional<EncodedPng>> encodeResizedPngWhileDecodingAsync(
    QString path, int reduction, std::function<ResizedWindow(QSize)> resize, PoolPriority priority = {});

// The image resized to width x height with bicubic interpolation (each axis on its
// own, so proportions may change). Answers a null image for an empty target.
[[nodiscard]] QImage resizeBicubic(const QImage &image, int width, int height);
[[nodiscard]] QImage resizeBicubic(const QImage &image, int width, int height, QRect window);
QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height);
// Only the window (inside width x height) of the resized image, made in bands of rows at once.
QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height, QRect window,
                                       PoolPriority priority = {});
// The window of the resized image written into the canvas at `at` (the canvas has the
// image's working format and holds the window there).
void resizeBicubicOnto(QImage &canvas, QPoint at, const QImage &image, int width, int height, QRect window);

// The working format of the transforms, which they also answer in: opaque images stay in
// RGB888 or RGB32, other opaque formats become RGB32, and images with alpha premultiplied
// ARGB32.
[[nodiscard]] QImage toWorkingFormat(QImage image);

} // namespace halvex::imaging
