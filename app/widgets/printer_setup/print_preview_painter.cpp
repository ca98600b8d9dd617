/*
 * Draws a print preview onto a QPainter and wraps it as a Qt Quick item. The property setters
 * store their inputs and go through changed(), which asks for a repaint; paint() then hands the
 * stored values to the static paintPreview(), which takes its layout from the geometry functions
 * and passes it to small draw helpers. They all share one painter, whose pen, brush and font carry
 * over from call to call, and the order of the calls decides what covers what. An exception while
 * drawing ends in a grey box and a queued paintFailed.
 */
#include "widgets/printer_setup/print_preview_painter.h"

#include "widgets/printer_setup/print_preview_geometry.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <stdexcept>

namespace halvex {

namespace {

using namespace preview;

const QColor bleedOrange(0xFF, 0x98, 0x00);
const QColor safeGreen(0x4C, 0xAF, 0x50);
const QColor guideBlue(0x21, 0x96, 0xF3);
const QColor labelBlue(0x15, 0x65, 0xC0);
const QColor cutRed(0xE5, 0x39, 0x35);
const QColor overhangRed(0xEF, 0x44, 0x44);
const QColor rulerGrey(0x75, 0x75, 0x75);
const QColor darkGrey(0x42, 0x42, 0x42);
const QColor paperGrey(0xF5, 0xF5, 0xF5);
const QColor outlineGrey(0x9E, 0x9E, 0x9E);

// Takes the colour by value, so the shared constants above stay opaque; alpha runs from 0 to 1.
QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(alpha);
    return c;
}

QFont font(double pixelSize, int weight = QFont::Normal)
{
    QFont f;
    f.setPixelSize(int(pixelSize + 0.5));
    f.setWeight(QFont::Weight(weight));
    return f;
}

// Cuts the line into pieces itself because Qt's dash patterns scale with the pen width; here a
// dash keeps its length in logical pixels under any pen. Uses the pen the caller has set.
void drawDashed(QPainter &p, QPointF from, QPointF to, double dash)
{
    for (const QLineF &piece : dashedLine(from, to, dash))
        p.drawLine(piece);
}

void drawDashedRect(QPainter &p, const QRectF &r)
{
    drawDashed(p, r.topLeft(), r.topRight(), 4);
    drawDashed(p, r.topRight(), r.bottomRight(), 4);
    drawDashed(p, r.bottomRight(), r.bottomLeft(), 4);
    drawDashed(p, r.bottomLeft(), r.topLeft(), 4);
}

// Names the point of the text box that lands on the given position: bottomCentre puts the text
// above the point, rightMiddle puts it to the left.
enum class Anchor { bottomCentre, topCentre, rightMiddle, leftMiddle, centre };

// Text placed by one anchor point of its box, kept inside the painter's window so that a
// label beside a paper that fills the box is still read whole.
void drawText(QPainter &p, const QString &text, QPointF at, Anchor anchor)
{
    // Measures with the painter's current font, so the caller must set the font before the call.
    const QFontMetricsF metrics(p.font());
    const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
    QPointF topLeft;
    switch (anchor) {
    case Anchor::bottomCentre:
        topLeft = {at.x() - size.width() / 2, at.y() - size.height()};
        break;
    case Anchor::topCentre:
        topLeft = {at.x() - size.width() / 2, at.y()};
        break;
    case Anchor::rightMiddle:
        topLeft = {at.x() - size.width(), at.y() - size.height() / 2};
        break;
    case Anchor::leftMiddle:
        topLeft = {at.x(), at.y() - size.height() / 2};
        break;
    case Anchor::centre:
        topLeft = {at.x() - size.width() / 2, at.y() - size.height() / 2};
        break;
    }
    const QRect bounds = p.window();
    // The guard keeps the limits of std::clamp in order, which it requires; text wider than the
    // window stays where its anchor puts it. QRect::right() is the last pixel inside, hence the +
    // 1: in a window 400 wide from 0, text 50 wide can start at 399 + 1 - 50 = 350 at most.
    if (bounds.width() > size.width())
        topLeft.setX(std::clamp(topLeft.x(), double(bounds.left()), bounds.right() + 1 - size.width()));
    if (bounds.height() > size.height())
        topLeft.setY(std::clamp(topLeft.y(), double(bounds.top()), bounds.bottom() + 1 - size.height()));
    p.drawText(QRectF(topLeft, size), Qt::AlignCenter, text);
}

void drawPaper(QPainter &p, const QRectF &paper)
{
    // A soft shadow: a few widening translucent layers offset by (2, 2).
    p.setPen(Qt::NoPen);
    // Each layer has alpha 0.05 and reaches i pixels further out, so the shadow fades outward;
    // where all four overlap it comes to about 0.185.
    for (int i = 4; i >= 1; --i) {
        p.setBrush(withAlpha(Qt::black, 0.2 / 4));
        p.drawRoundedRect(paper.translated(2, 2).adjusted(-i, -i, i, i), 2 + i, 2 + i);
    }
    p.setBrush(paperGrey);
    p.setPen(QPen(outlineGrey, 1));
    p.drawRoundedRect(paper, 2, 2);
}

void drawPrintableArea(QPainter &p, const QRectF &r)
{
    p.fillRect(r, Qt::white);
    p.save();
    // Cells start every 10 pixels, so the last column and row may stick out: an area 25 wide gets
    // a third cell from 20 to 30, cut at 25. The save and restore keep this clip from cutting off
    // everything drawn later.
    p.setClipRect(r);
    const double cell = 10;
    const QColor light(0xEE, 0xEE, 0xEE);
    for (double y = r.top(); y < r.bottom(); y += cell) {
        for (double x = r.left(); x < r.right(); x += cell) {
            // Column plus row decides the colour: column 2, row 0 is grey, column 2, row 1 stays
            // white.
            if ((int((x - r.left()) / cell) + int((y - r.top()) / cell)) % 2 == 0)
                p.fillRect(QRectF(x, y, cell, cell), light);
        }
    }
    p.restore();
}

void drawMarginOverflow(QPainter &p, const QRectF &paper)
{
    p.setPen(QPen(withAlpha(cutRed, 0.3), 2));
    p.drawLine(paper.topLeft(), paper.bottomRight());
    p.drawLine(paper.topRight(), paper.bottomLeft());
    p.setPen(cutRed);
    p.setFont(font(12));
    // Ten pixels are kept free on each side; a paper narrower than 20 pixels gives width 0 instead
    // of a negative one.
    const QRectF textBox(paper.left() + 10, paper.top(), std::max(0.0, paper.width() - 20), paper.height());
    p.drawText(textBox, Qt::AlignCenter | Qt::TextWordWrap, QStringLiteral("Margins exceed\npaper size"));
}

void drawPhoto(QPainter &p, const QRectF &paper, const PhotoLayer &photo)
{
    // Slightly translucent, so the checkerboard and the page edge still show faintly through the
    // photo.
    p.setBrush(withAlpha(QColor(0xBD, 0xBD, 0xBD), 0.85));
    p.setPen(QPen(darkGrey, 2));
    p.drawRect(photo.rect);
    if (photo.dashedPaperEdge) {
        p.setPen(QPen(outlineGrey, 1.5));
        drawDashedRect(p, paper);
    }
    p.setPen(darkGrey);
    p.setFont(font(16, QFont::Bold));
    drawText(p, QStringLiteral("PHOTO"), photo.rect.center(), Anchor::centre);
    // Filled after the photo, so the red tints the parts that fall off the paper.
    for (const QRectF &band : photo.overhang)
        p.fillRect(band, withAlpha(overhangRed, 0.19));
    if (!photo.info.isEmpty()) {
        p.setPen(darkGrey);
        p.setFont(font(10));
        drawText(p, photo.info, QPointF(paper.center().x(), paper.top() - 20), Anchor::bottomCentre);
    }
}

// The side ruler leaves a gap (clearTop to clearBottom) where the "LEFT" label stands.
void drawRulers(QPainter &p, const QRectF &paper, double scale, double widthMm, double heightMm, double clearTop,
                double clearBottom)
{
    // Both ruler lines run 25 pixels outside the paper and their ticks point back toward it, so
    // they rely on the padding that the layout keeps around the page.
    p.setPen(QPen(rulerGrey, 1));
    const double y = paper.top() - 25;
    const double x = paper.left() - 25;
    p.drawLine(QPointF(paper.left(), y), QPointF(paper.right(), y));
    // The side line is drawn in two pieces around the gap. On a paper shorter than the gap neither
    // condition holds and no line is drawn; the min and max keep each piece within the paper.
    if (clearTop > paper.top())
        p.drawLine(QPointF(x, paper.top()), QPointF(x, std::min(clearTop, paper.bottom())));
    if (clearBottom < paper.bottom())
        p.drawLine(QPointF(x, std::max(clearBottom, paper.top())), QPointF(x, paper.bottom()));
    p.setFont(font(10));
    for (const RulerTick &t : rulerTicks(widthMm)) {
        const double tx = paper.left() + t.mm * scale;
        p.setPen(QPen(rulerGrey, 1));
        p.drawLine(QPointF(tx, y), QPointF(tx, y + (t.major ? 8 : 4)));
        if (t.major) {
            p.setPen(darkGrey);
            // Just above the ruler line.
            drawText(p, QString::number(qRound(t.mm)), QPointF(tx, paper.top() - 27), Anchor::bottomCentre);
        }
    }
    // Measured after the switch to the 10 pixel font, which is the one the numbers are drawn in.
    const double numberHalfHeight = QFontMetricsF(p.font()).height() / 2;
    for (const RulerTick &t : rulerTicks(heightMm)) {
        const double ty = paper.top() + t.mm * scale;
        // Leaves out a tick when a number there would reach into the gap, even if the tick carries
        // none. With a gap from 190 to 210 and a half height of 6, a tick at 185 is skipped (191 >
        // 190) and one at 184 is drawn.
        if (ty + numberHalfHeight > clearTop && ty - numberHalfHeight < clearBottom)
            continue;
        p.setPen(QPen(rulerGrey, 1));
        p.drawLine(QPointF(x, ty), QPointF(x + (t.major ? 8 : 4), ty));
        if (t.major) {
            p.setPen(darkGrey);
            drawText(p, QString::number(qRound(t.mm)), QPointF(paper.left() - 35, ty), Anchor::rightMiddle);
        }
    }
}

} // namespace

PrintPreviewPainter::PrintPreviewPainter(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

// Shared end of the setters: bindings are told first, then update() schedules a repaint. Nothing
// is painted here, and several changes before the next frame share one paint.
void PrintPreviewPainter::changed()
{
    Q_EMIT inputsChanged();
    update();
}

void PrintPreviewPainter::setPaperWidthMm(double value)
{
    if (m_widthMm != value) {
        m_widthMm = value;
        changed();
    }
}

void PrintPreviewPainter::setPaperHeightMm(double value)
{
    if (m_heightMm != value) {
        m_heightMm = value;
        changed();
    }
}

void PrintPreviewPainter::setMargins(const QVariantMap &value)
{
    const MarginConfig next = preview::marginsFromVariant(value);
    // Kept even when the parsed margins are equal, so margins() answers the map last handed in; in
    // that case no signal is sent.
    m_marginsVariant = value;
    // Only a different configuration repaints.
    if (next == m_margins)
        return;
    m_margins = next;
    changed();
}

void PrintPreviewPainter::setDpiX(double value)
{
    if (m_dpiX != value) {
        m_dpiX = value;
        changed();
    }
}

void PrintPreviewPainter::setDpiY(double value)
{
    if (m_dpiY != value) {
        m_dpiY = value;
        changed();
    }
}

void PrintPreviewPainter::setShowStripPreview(bool value)
{
    if (m_strip != value) {
        m_strip = value;
        changed();
    }
}

void PrintPreviewPainter::setShowSafeZone(bool value)
{
    if (m_safeZone != value) {
        m_safeZone = value;
        changed();
    }
}

void PrintPreviewPainter::paint(QPainter *painter)
{
    const QSizeF box(width(), height());
    bool failed = false;
    painter->save();
    try {
        if (m_failNextPaint) {
            // Cleared before the throw, so that one frame fails and the next paints normally.
            m_failNextPaint = false;
            throw std::runtime_error("painting was made to fail");
        }
        paintPreview(*painter, box, m_widthMm, m_heightMm, m_margins, m_dpiX, m_dpiY, m_strip, m_safeZone);
    } catch (...) {
        failed = true;
    }
    // Reached on success and failure alike, because the catch lets no exception out into Qt's
    // rendering; it must balance the save above.
    painter->restore();
    if (failed) {
        painter->fillRect(QRectF(QPointF(0, 0), box), QColor(0xEE, 0xEE, 0xEE));
        painter->setPen(QPen(outlineGrey, 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(QPointF(0, 0), box).adjusted(2, 2, -2, -2));
        // Queued because Qt Quick may call paint() on its render thread: the signal is then
        // delivered by the event loop of the item's own thread, after this call.
        QMetaObject::invokeMethod(this, &PrintPreviewPainter::paintFailed, Qt::QueuedConnection);
    }
    // Failed frames count too. The count rises before painted is queued, so a handler of that
    // signal reads the new value.
    ++m_paintCount;
    QMetaObject::invokeMethod(this, &PrintPreviewPainter::painted, Qt::QueuedConnection);
}

// Paints from back to front: bleed, paper, printable area, photo, safe zone, guides, labels, cut
// line, rulers. Without a valid layout it draws nothing.
void PrintPreviewPainter::paintPreview(QPainter &p, QSizeF box, double widthMm, double heightMm,
                                       const MarginConfig &margins, double dpiX, double dpiY, bool showStripPreview,
                                       bool showSafeZone)
{
    const PaperLayout layout = paperLayout(widthMm, heightMm, box);
    if (!layout.valid)
        return;
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF &paper = layout.paper;
    const QRectF printable = printableRect(layout, margins);
    const bool hasArea = hasPrintableArea(printable);

    if (const auto bleed = bleedLayer(layout, margins)) {
        for (const QRectF &band : bleed->bands)
            p.fillRect(band, withAlpha(bleedOrange, 0.19));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(bleedOrange, 1.5));
        p.drawRect(bleed->rect);
        // The label hangs below the lower of the two bottom edges, since a bleed on the horizontal
        // axis alone does not move the bottom of its rectangle.
        p.setPen(bleedOrange);
        p.setFont(font(10));
        // Below the page, under the "BOTTOM" label: above it the edge label and the ruler
        // leave no room.
        drawText(p, bleed->label, QPointF(bleed->rect.center().x(), std::max(bleed->rect.bottom(), paper.bottom()) + 24),
                 Anchor::topCentre);
    }

    drawPaper(p, paper);
    if (hasArea)
        drawPrintableArea(p, printable);

    drawPhoto(p, paper, photoLayer(layout, widthMm, heightMm, dpiX, dpiY, margins));
    // Over the photo, which covers the page, so that the warning is read.
    if (!hasArea)
        drawMarginOverflow(p, paper);

    // After the photo, so that the green bands tint it instead of disappearing beneath it.
    if (showSafeZone && hasArea) {
        for (const QRectF &band : safeZoneBands(paper, printable))
            p.fillRect(band, withAlpha(safeGreen, 0.25));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(safeGreen, 2));
        p.drawRect(printable);
    }

    if (hasArea) {
        p.setPen(QPen(withAlpha(guideBlue, 0.6), 1));
        for (const QLineF &guide : marginGuides(paper, printable))
            drawDashed(p, guide.p1(), guide.p2(), 4);
    }

    p.setPen(labelBlue);
    p.setFont(font(11, QFont::DemiBold));
    drawText(p, QStringLiteral("↑ TOP"), QPointF(paper.center().x(), paper.top() - 8), Anchor::bottomCentre);
    drawText(p, QStringLiteral("↓ BOTTOM"), QPointF(paper.center().x(), paper.bottom() + 8), Anchor::topCentre);
    drawText(p, QStringLiteral("← LEFT"), QPointF(paper.left() - 8, paper.center().y()), Anchor::rightMiddle);
    drawText(p, QStringLiteral("RIGHT →"), QPointF(paper.right() + 8, paper.center().y()), Anchor::leftMiddle);

    if (showStripPreview && hasArea) {
        const QLineF cut = stripCutLine(printable);
        p.setPen(QPen(cutRed, 2));
        drawDashed(p, cut.p1(), cut.p2(), 8);
        p.setPen(cutRed);
        p.setFont(font(16));
        const QFontMetricsF metrics(p.font());
        const QString scissors = QStringLiteral("✂");
        // A horizontal cut gets the scissors on its left, and adding half the glyph's width puts
        // their left edge 20 pixels before the area. A vertical cut gets them above its top end.
        if (cut.dy() == 0)
            drawText(p, scissors, QPointF(printable.left() - 20 + metrics.horizontalAdvance(scissors) / 2, cut.p1().y()),
                     Anchor::centre);
        else
            drawText(p, scissors, QPointF(cut.p1().x(), printable.top() - 20), Anchor::topCentre);
    }

    // Set again because the strip branch may have left a larger font; the gap must be measured in
    // the font of the "LEFT" label. A text height of 14 gives 7 + 3 = 10 pixels to each side of
    // the middle.
    p.setFont(font(11, QFont::DemiBold));
    const double leftLabelHalf = QFontMetricsF(p.font()).height() / 2 + 3;
    drawRulers(p, paper, layout.scale, widthMm, heightMm, paper.center().y() - leftLabelHalf,
               paper.center().y() + leftLabelHalf);
}

} // namespace halvex
