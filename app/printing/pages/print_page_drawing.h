#pragma once

// Drawing helpers for the test pages (confirmation and calibration): lines of a given
// thickness, text whose position is its top-left corner, tightly cropped scaled text, and
// writing a page into the temporary folder.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QString>

namespace halvex::pagedraw {

// The page fonts: Arial (or what the system offers in its place) at a pixel size, drawn
// without smoothing like a bitmap font.
[[nodiscard]] QFont font(int pixelSize);

// A white page of width x height.
[[nodiscard]] QImage whitePage(int width, int height);

// A straight line from a to b, `thickness` pixels wide.
void line(QImage &page, QPoint a, QPoint b, const QColor &color, int thickness);
// A one-pixel circle outline.
void circle(QImage &page, QPoint centre, int radius, const QColor &color);
// Text with its top-left corner at topLeft, not wrapped (cut off at the page edge).
void text(QImage &page, const QString &text, QPoint topLeft, const QColor &color, int pixelSize);
// Draws the image over the page at (x, y), blending by its alpha.
void blend(QImage &page, const QImage &image, int x, int y);

// The text drawn with the 48-pixel font on a transparent canvasWidth x 56 canvas, cropped to
// (content width + 4) x 52 from the top-left corner (never beyond the canvas) and scaled by
// factor with cubic interpolation. Canvas and crop grow when the face needs more room, so no
// letter or descender is cut off. The content width is one more than the rightmost column
// holding any pixel with alpha above 0.
[[nodiscard]] QImage scaledText(const QString &text, const QColor &color, int factor, int canvasWidth);

// Writes PNG bytes as a new file "<name>.png" in the temporary folder (with a random suffix
// when that name is taken, never over an existing file); answers the path.
[[nodiscard]] QString writeTemporaryPng(const QByteArray &png, const QString &name);

} // namespace halvex::pagedraw
