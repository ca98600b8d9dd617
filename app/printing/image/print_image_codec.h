#pragma once

// Image codec and transforms used on the way to the printer: decoding by content, PNG
// encoding (compression level 6, Paeth filter on every row) and bicubic resizing.
// The plain functions run where they are called and touch nothing but their arguments, so
// they may run on any thread. The *Async variants give exactly the same result, computed on
// Qt's global thread pool (a PNG in bands of rows at once), and are awaited on the event loop.

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <qcoro/qcorotask.h>

#include "platform/worker_pool.h"

namespace halvex::imaging {

// The largest picture the print pipeline decodes, in pixels. Whatever takes pictures in
// (the network print intake) admits no more than this, so everything admitted can print.
constexpr qint64 kMaxDecodedPixels = 60'000'000;

// Decodes an image from its bytes, recognising the format from the content (never
// from a file name). Answers a null image when the bytes hold no decodable image or a
// picture above kMaxDecodedPixels.
[[nodiscard]] QImage decodeImage(const QByteArray &bytes);

// PNG bytes of the image: 8-bit RGB, or RGBA when the image has an alpha channel. The
// stream is deflated in bands of rows joined into one standard zlib stream.
[[nodiscard]] QByteArray encodePng(const QImage &image);
QCoro::Task<QByteArray> encodePngAsync(QImage image, PoolPriority priority = {});

// The image resized to width x height with bicubic interpolation (each axis on its
// own, so proportions may change). Answers a null image for an empty target.
[[nodiscard]] QImage resizeBicubic(const QImage &image, int width, int height);
[[nodiscard]] QImage resizeBicubic(const QImage &image, int width, int height, QRect window);
QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height);
// Only the window (inside width x height) of the resized image.
QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height, QRect window);

// The working format of the transforms: RGB32 for opaque images, premultiplied
// ARGB32 otherwise.
[[nodiscard]] QImage toWorkingFormat(QImage image);

} // namespace halvex::imaging
