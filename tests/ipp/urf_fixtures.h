#pragma once

// Hand-made URF (UNIRAST) documents for tests: a file header, one page header and the
// raster bytes given.

#include <QByteArray>

#include <initializer_list>

namespace halvex::test {

inline void putBe32(QByteArray &b, qsizetype at, quint32 v)
{
    b[at] = char(v >> 24);
    b[at + 1] = char(v >> 16);
    b[at + 2] = char(v >> 8);
    b[at + 3] = char(v);
}

// The 44 header bytes of a one-page document.
inline QByteArray urfHeader(quint32 width, quint32 height, int bitsPerPixel = 24, quint32 dpi = 300,
                            int colourSpace = 1)
{
    QByteArray b(44, '\0');
    b.replace(0, 7, "UNIRAST");
    putBe32(b, 8, 1); // page count
    b[12] = char(bitsPerPixel);
    b[13] = char(colourSpace);
    putBe32(b, 24, width);
    putBe32(b, 28, height);
    putBe32(b, 32, dpi);
    return b;
}

inline QByteArray urfDocument(quint32 width, quint32 height, std::initializer_list<int> raster, int bitsPerPixel = 24)
{
    QByteArray b = urfHeader(width, height, bitsPerPixel);
    for (int v : raster)
        b.append(char(v));
    return b;
}

// A page of one colour: every row the same run of width pixels (widths up to 128 per code).
inline QByteArray urfSolidPage(quint32 width, quint32 height, quint8 r, quint8 g, quint8 b)
{
    QByteArray doc = urfHeader(width, height);
    quint32 y = 0;
    while (y < height) {
        const quint32 rows = std::min<quint32>(256, height - y);
        doc.append(char(rows - 1));
        quint32 x = 0;
        while (x < width) {
            const quint32 run = std::min<quint32>(128, width - x);
            doc.append(char(run - 1));
            doc.append(char(r));
            doc.append(char(g));
            doc.append(char(b));
            x += run;
        }
        y += rows;
    }
    return doc;
}

} // namespace halvex::test
