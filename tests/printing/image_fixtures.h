#pragma once

// Small synthetic images for the image-step tests.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>

namespace halvex::test {

inline QImage solid(int w, int h, QColor color)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Grey picture with a black frame of `border` pixels.
inline QImage framed(int w, int h, int border)
{
    QImage image = solid(w, h, QColor(128, 128, 128));
    QPainter p(&image);
    p.fillRect(0, 0, w, border, Qt::black);
    p.fillRect(0, h - border, w, border, Qt::black);
    p.fillRect(0, 0, border, h, Qt::black);
    p.fillRect(w - border, 0, border, h, Qt::black);
    return image;
}

// Every pixel tells where it came from: red = x % 256, green = y % 256, blue = x / 256.
inline QImage coordinates(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x % 256, y % 256, x / 256));
    return image;
}

inline QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

inline QImage decoded(const QByteArray &bytes)
{
    return QImage::fromData(bytes).convertToFormat(QImage::Format_RGB32);
}

inline bool isDark(QRgb c)
{
    return qRed(c) < 60 && qGreen(c) < 60 && qBlue(c) < 60;
}

inline bool isWhite(QRgb c)
{
    return qRed(c) > 250 && qGreen(c) > 250 && qBlue(c) > 250;
}

} // namespace halvex::test
