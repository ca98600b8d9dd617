/*
 * Gives the test pages their painting primitives on a QImage, plus the way into the temporary
 * folder. A page starts in whitePage and is then changed in place by the line, circle, text and
 * blend helpers. Each of these opens its own QPainter for the one call, and Qt allows one active
 * painter per image, so a caller must not hold a painter on the page meanwhile. Large captions are
 * made apart by scaledText and laid on with blend.
 */
#include "printing/pages/print_page_drawing.h"

#include "printing/image/print_image_codec.h"
#include "printing/image/print_image_steps.h"

#include <QDir>
#include <QFontMetrics>
#include <QPainter>
#include <QPen>

#include <stdexcept>

namespace halvex::pagedraw {

QFont font(int pixelSize)
{
    QFont f;
    // Arial, else a face with the same metrics.
    f.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                   QStringLiteral("Helvetica")});
    f.setStyleHint(QFont::SansSerif);
    // A pixel size keeps the text equally tall whatever resolution the image reports; a point size
    // would depend on it.
    f.setPixelSize(pixelSize);
    f.setStyleStrategy(QFont::NoAntialias);
    return f;
}

QImage whitePage(int width, int height)
{
    // The cast comes before the multiplication because the product can exceed an int: 50,000 x
    // 50,000 is 2.5 billion. A page of 20,000 x 20,000 is exactly at the limit and still accepted.
    if (width <= 0 || height <= 0 || qint64(width) * height > 400'000'000)
        throw std::runtime_error("impossible page size " + std::to_string(width) + "x" + std::to_string(height));
    QImage page(width, height, QImage::Format_RGB32);
    // QImage reports a failed allocation as a null image rather than by throwing, and painting on
    // it would draw nothing.
    if (page.isNull())
        throw std::runtime_error("out of memory for the page");
    page.fill(QColor(255, 255, 255));
    return page;
}

void line(QImage &page, QPoint a, QPoint b, const QColor &color, int thickness)
{
    QPainter painter(&page);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The square cap carries a line half its thickness beyond both ends, so thick lines that meet
    // at a corner leave no notch.
    painter.setPen(QPen(color, thickness, Qt::SolidLine, Qt::SquareCap));
    painter.drawLine(a, b);
}

void circle(QImage &page, QPoint centre, int radius, const QColor &color)
{
    QPainter painter(&page);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(color, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius, radius);
}

void text(QImage &page, const QString &text, QPoint topLeft, const QColor &color, int pixelSize)
{
    QPainter painter(&page);
    painter.setFont(font(pixelSize));
    painter.setPen(color);
    // The rectangle is far wider than a page, so the page edge does the cutting, and twice the
    // font size tall, so descenders are not clipped.
    const QRect area(topLeft.x(), topLeft.y(), 1 << 20, pixelSize * 2);
    painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

void blend(QImage &page, const QImage &image, int x, int y)
{
    QPainter painter(&page);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPoint(x, y), image);
}

QImage scaledText(const QString &content, const QColor &color, int factor, int canvasWidth)
{
    // A face larger than the canvas allows would lose its last letters or its descenders.
    const QFontMetrics metrics(font(48));
    const int neededWidth = metrics.horizontalAdvance(content) + 4;
    const int lineHeight = metrics.height();
    QImage canvas(std::max({1, canvasWidth, neededWidth}), std::max(56, lineHeight + 4),
                  QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        // The inner block ends this painter before the pixels are read below.
        QPainter painter(&canvas);
        painter.setFont(font(48));
        painter.setPen(color);
        painter.drawText(QRect(0, 0, canvas.width(), canvas.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         content);
    }
    int contentWidth = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(canvas.constScanLine(y));
        // Scans each row from the right and stops at the widest column known so far: once a row
        // has given 101, later rows are searched from the right edge down to column 101. Text
        // without visible pixels leaves 0, and the crop is then at most 4 px wide.
        for (int x = canvas.width() - 1; x >= contentWidth; --x) {
            if (qAlpha(row[x]) > 0) {
                contentWidth = x + 1;
                break;
            }
        }
    }
    const int cropW = std::min(contentWidth + 4, canvas.width());
    const int cropH = std::min(std::max(52, lineHeight), canvas.height());
    const QImage cropped = canvas.copy(0, 0, cropW, cropH);
    return imaging::resizeBicubic(cropped, cropW * factor, cropH * factor);
}

QString writeTemporaryPng(const QByteArray &png, const QString &name)
{
    return printsteps::writeNewImageFile(QDir::tempPath(), QString(), name, png);
}

} // namespace halvex::pagedraw
