#pragma once

// Decodes the first page of a URF raster document ("image/urf", UNIRAST) into an RGB
// image, cropped of white margins and scaled, keeping its shape, as large as the page holds
// it, or into JPEG bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvex {

struct UrfDimensions {
    quint32 width = 0;
    quint32 height = 0;
    quint32 dpi = 0;
};

class UrfDecoder
{
public:
    // File header (12) plus the first page header (32).
    static constexpr qsizetype kHeaderBytes = 44;
    static constexpr quint32 kMaxSide = 30000;
    // Pages beyond this many pixels are refused: the page, its crop and its scaled copy are
    // all held in memory at once. 40 MP is a 13 x 19 inch sheet at 300 dpi with room to spare.
    static constexpr quint64 kMaxPixels = 40'000'000;

    // The first page as an RGB888 image; null when the document is refused. complete (when
    // given) tells whether the data reached the page's last row (rows it did not reach are black).
    // With notes, the debug lines are appended there instead of being logged: the work then
    // touches nothing shared and can run off the event loop.
    static QImage decode(QByteArrayView bytes, bool *complete = nullptr, QStringList *notes = nullptr);
    // decode() as JPEG at quality 95; none when decode() refuses.
    static std::optional<QByteArray> decodeToJpeg(QByteArrayView bytes, bool *complete = nullptr,
                                                  QStringList *notes = nullptr);
    // The first page header's size and resolution, without decoding; none for fewer than 44
    // bytes, a missing "UNIRAST" mark or a side of 0 or above 30000.
    static std::optional<UrfDimensions> getDimensions(QByteArrayView bytes);
    // Why decode() would refuse a document with this header (empty when it would not).
    static QString refusal(QByteArrayView header);
};

} // namespace halvex
