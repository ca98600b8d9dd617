/*
 * Works out where the print preview draws the paper, margins, bleed, photo, rulers and drag
 * handles. paperLayout fits the page into the box and yields the scale, in box units per
 * millimetre, with which the other layout functions convert. PrintPreviewGeometry keeps the page
 * size, the box, the margins and the layout made from them; its size setters go through relayout,
 * and a change is announced by changed(). A drag runs from hitTestEdge, which gives an edge
 * number, to dragMargins, which returns a new map. The stored margins stay as they are until that
 * map comes back through setMargins.
 */
#include "widgets/printer_setup/print_preview_geometry.h"

#include "models/number_format.h"

#include <algorithm>
#include <cmath>

namespace halvex::preview {

namespace {

double _or0(const std::optional<double> &v)
{
    return v.value_or(0.0);
}

// A bleed axis that counts: set and not 0.
bool _isSetNonZero(const std::optional<double> &v)
{
    return v && *v != 0.0;
}

QString _bleedText(const std::optional<double> &v)
{
    return v ? formatFixed(*v, 1) : QStringLiteral("0");
}

// The lower bound wins when the bounds cross: 5 with bounds 3 and 2 gives 3. std::clamp would be
// undefined there.
double _clampMargin(double value, double lower, double upper)
{
    return std::max(lower, std::min(value, upper));
}

} // namespace

// Takes the smaller of the two ratios so that the whole page fits, and centres it. A 100 x 150 mm
// page with 300 x 300 units of room gets scale min(3, 2) = 2 and a paper of 200 x 300. boxPadding
// is the total per axis, half of it on each side.
PaperLayout paperLayout(double widthMm, double heightMm, QSizeF box)
{
    const double roomW = box.width() - boxPadding;
    const double roomH = box.height() - boxPadding;
    // Written as negated comparisons so that NaN is turned away along with zero and negative
    // sizes.
    if (!(widthMm > 0) || !(heightMm > 0) || !(roomW > 0) || !(roomH > 0))
        return {};
    const double s = std::min(roomW / widthMm, roomH / heightMm);
    const double w = widthMm * s;
    const double h = heightMm * s;
    return {true, s, QRectF((box.width() - w) / 2, (box.height() - h) / 2, w, h)};
}

// Unset margins count as 0. Margins are not limited here, so large ones cross: 60 mm on both sides
// of a 100 mm page at scale 2 gives a width of 80 - 120 = -40, which hasPrintableArea reports as
// no area.
QRectF printableRect(const PaperLayout &layout, const MarginConfig &margins)
{
    const double s = layout.scale;
    const QRectF &p = layout.paper;
    return QRectF(QPointF(p.left() + _or0(margins.leftMm) * s, p.top() + _or0(margins.topMm) * s),
                  QPointF(p.right() - _or0(margins.rightMm) * s, p.bottom() - _or0(margins.bottomMm) * s));
}

bool hasPrintableArea(const QRectF &printable)
{
    return printable.width() > 0 && printable.height() > 0;
}

// Gives no layer unless a bleed axis is non-zero and all three pixel fields are unset. A pixel
// field holding 0 counts as set and hides the layer too.
std::optional<BleedLayer> bleedLayer(const PaperLayout &layout, const MarginConfig &margins)
{
    if (!_isSetNonZero(margins.bleedHorizontalMm) && !_isSetNonZero(margins.bleedVerticalMm))
        return std::nullopt;
    // The pixel adjustments and the bleed are two ways of covering the edge; the pixel
    // ones win when set.
    if (margins.scalePixels || margins.offsetXPixels || margins.offsetYPixels)
        return std::nullopt;
    const double bh = _or0(margins.bleedHorizontalMm) * layout.scale;
    const double bv = _or0(margins.bleedVerticalMm) * layout.scale;
    // A negative bleed passes the non-zero test above and ends here unless the other axis is
    // positive.
    if (!(bh > 0) && !(bv > 0))
        return std::nullopt;
    const QRectF &p = layout.paper;
    BleedLayer layer;
    layer.rect = p.adjusted(-bh, -bv, bh, bv);
    const QRectF &b = layer.rect;
    // The top and bottom bands run the full bleed width and take the corners; the side bands cover
    // just the paper's height, so the four do not overlap.
    layer.bands = {
        QRectF(QPointF(b.left(), b.top()), QPointF(b.right(), p.top())),
        QRectF(QPointF(b.left(), p.bottom()), QPointF(b.right(), b.bottom())),
        QRectF(QPointF(b.left(), p.top()), QPointF(p.left(), p.bottom())),
        QRectF(QPointF(p.right(), p.top()), QPointF(b.right(), p.bottom())),
    };
    layer.label = QStringLiteral("Bleed: H=%1mm V=%2mm")
                      .arg(_bleedText(margins.bleedHorizontalMm), _bleedText(margins.bleedVerticalMm));
    return layer;
}

// Computes the photo in device pixels and converts it back to box units. Without adjustments the
// dpi cancels out and the photo covers the paper exactly. The scale adds pixels on each side: 10
// at 300 dpi and layout scale 2 widens the photo by 20 * 2 * 25.4 / 300, about 3.4 units.
PhotoLayer photoLayer(const PaperLayout &layout, double widthMm, double heightMm, double dpiX, double dpiY,
                      const MarginConfig &margins)
{
    PhotoLayer photo;
    photo.scale = margins.scalePixels.value_or(0);
    photo.offsetX = margins.offsetXPixels.value_or(0);
    photo.offsetY = margins.offsetYPixels.value_or(0);
    const double s = layout.scale;
    const QRectF &p = layout.paper;
    const double wpx = widthMm / 25.4 * dpiX;
    const double hpx = heightMm / 25.4 * dpiY;
    // Box units per device pixel, per axis because the two resolutions can differ. A dpi of 0
    // gives factor 0 and so avoids a division by zero.
    const double fx = dpiX > 0 ? s * 25.4 / dpiX : 0;
    const double fy = dpiY > 0 ? s * 25.4 / dpiY : 0;
    const double w = (wpx + 2 * photo.scale) * fx;
    const double h = (hpx + 2 * photo.scale) * fy;
    // The offsets are subtracted, so positive values move the photo left and up.
    const QPointF centre(p.center().x() - photo.offsetX * fx, p.center().y() - photo.offsetY * fy);
    photo.rect = QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h);
    photo.dashedPaperEdge = photo.scale < 0;

    const QRectF &r = photo.rect;
    // A photo that is shrunk or left at its size and not shifted gets no overhang; a shrunk one
    // can still stick out once it is shifted.
    if (photo.scale > 0 || photo.offsetX != 0 || photo.offsetY != 0) {
        if (r.top() < p.top())
            photo.overhang << QRectF(QPointF(r.left(), r.top()), QPointF(r.right(), p.top()));
        if (r.bottom() > p.bottom())
            photo.overhang << QRectF(QPointF(r.left(), p.bottom()), QPointF(r.right(), r.bottom()));
        // The side pieces are cut to the height that photo and paper share, because the top and
        // bottom pieces already hold the corners. When the photo lies wholly above or below the
        // paper, bottom is not greater than top and there are no side pieces.
        const double top = std::max(r.top(), p.top());
        const double bottom = std::min(r.bottom(), p.bottom());
        if (bottom > top) {
            if (r.left() < p.left())
                photo.overhang << QRectF(QPointF(r.left(), top), QPointF(p.left(), bottom));
            if (r.right() > p.right())
                photo.overhang << QRectF(QPointF(p.right(), top), QPointF(r.right(), bottom));
        }
    }
    // Unlike the overhang test, this also covers a negative scale. With no adjustment the text is
    // not set.
    if (photo.scale != 0 || photo.offsetX != 0 || photo.offsetY != 0)
        photo.info = QStringLiteral("Scale: %1  X: %2  Y: %3").arg(photo.scale).arg(photo.offsetX).arg(photo.offsetY);
    return photo;
}

// Splits the area between the paper p and the printable rectangle r into four bands. Top and
// bottom span the paper's width and the sides fill the height between them, so corners are covered
// once as long as r lies inside p.
QList<QRectF> safeZoneBands(const QRectF &p, const QRectF &r)
{
    return {
        QRectF(QPointF(p.left(), p.top()), QPointF(p.right(), r.top())),
        QRectF(QPointF(p.left(), r.bottom()), QPointF(p.right(), p.bottom())),
        QRectF(QPointF(p.left(), r.top()), QPointF(r.left(), r.bottom())),
        QRectF(QPointF(r.right(), r.top()), QPointF(p.right(), r.bottom())),
    };
}

// A side without a margin gets no guide, as the line would fall on the paper's edge.
QList<QLineF> marginGuides(const QRectF &p, const QRectF &r)
{
    QList<QLineF> lines;
    if (r.top() > p.top())
        lines << QLineF(r.topLeft(), r.topRight());
    if (r.bottom() < p.bottom())
        lines << QLineF(r.bottomLeft(), r.bottomRight());
    if (r.left() > p.left())
        lines << QLineF(r.topLeft(), r.bottomLeft());
    if (r.right() < p.right())
        lines << QLineF(r.topRight(), r.bottomRight());
    return lines;
}

// The cut runs along the longer side, so a 200 x 300 rectangle is split at x = 100 into two halves
// of 100 x 300. A square takes the vertical cut.
QLineF stripCutLine(const QRectF &r)
{
    if (r.width() > r.height())
        return QLineF(r.left(), r.center().y(), r.right(), r.center().y());
    return QLineF(r.center().x(), r.top(), r.center().x(), r.bottom());
}

// The limits belong to the smaller step: 50 mm still gives 5, and anything just above it gives 10.
double rulerStep(double lengthMm)
{
    if (lengthMm <= 50)
        return 5;
    if (lengthMm <= 100)
        return 10;
    if (lengthMm <= 200)
        return 20;
    return 50;
}

std::vector<RulerTick> rulerTicks(double lengthMm)
{
    std::vector<RulerTick> ticks;
    const double step = rulerStep(lengthMm);
    // Positions are multiplied from the index and not summed up. A tick exactly at the length is
    // kept; a length of 0 gives the single tick at 0 and a negative one gives none.
    for (int i = 0;; ++i) {
        const double mm = i * step;
        if (mm > lengthMm)
            break;
        // The flag marks each fifth tick, with 0.01 as tolerance for rounding. A length of 100 mm
        // has step 10, so it gets 11 ticks with 0, 50 and 100 flagged.
        ticks.push_back({mm, mm < 0.01 || std::fmod(mm, 5 * step) < 0.01});
    }
    return ticks;
}

// Dashes are separated by gaps of 4, and the last one is cut at the end point: length 25 with dash
// 6 gives 0-6, 10-16 and 20-25. Equal end points return early because pointAt needs a fraction of
// the length.
std::vector<QLineF> dashedLine(QPointF from, QPointF to, double dash)
{
    std::vector<QLineF> pieces;
    const QLineF line(from, to);
    const double length = line.length();
    if (length == 0 || !(dash > 0))
        return pieces;
    for (double d = 0; d < length; d += dash + 4)
        pieces.emplace_back(line.pointAt(d / length), line.pointAt(std::min(d + dash, length) / length));
    return pieces;
}

QRectF handleRect(MarginEdge edge, const PaperLayout &layout, const MarginConfig &margins)
{
    const double s = layout.scale;
    const QRectF &p = layout.paper;
    switch (edge) {
    case MarginEdge::top:
        return QRectF(p.left(), p.top() + _or0(margins.topMm) * s - 6, p.width(), 12);
    case MarginEdge::bottom:
        return QRectF(p.left(), p.top() + p.height() - _or0(margins.bottomMm) * s - 6, p.width(), 12);
    case MarginEdge::left:
        return QRectF(p.left() + _or0(margins.leftMm) * s - 6, p.top(), 12, p.height());
    case MarginEdge::right:
        return QRectF(p.left() + p.width() - _or0(margins.rightMm) * s - 6, p.top(), 12, p.height());
    }
    return {};
}

// The bands cross near the corners, where the order decides: top and bottom come before left and
// right.
std::optional<MarginEdge> hitTestEdge(QPointF point, const PaperLayout &layout, const MarginConfig &margins)
{
    for (MarginEdge edge : {MarginEdge::top, MarginEdge::bottom, MarginEdge::left, MarginEdge::right}) {
        if (handleRect(edge, layout, margins).contains(point))
            return edge;
    }
    return std::nullopt;
}

// Rounds to the nearest multiple, so 3.3 with increment 0.5 becomes 3.5. An increment of 0 or less
// switches snapping off.
double snapToGrid(double value, double increment)
{
    if (!(increment > 0))
        return value;
    return std::round(value / increment) * increment;
}

// Applies one drag to the given margins. The delta is in box units and counts from those margins,
// so a running total needs the margins from the start of the drag. Without a usable scale they
// come back unchanged.
MarginConfig dragMargins(const MarginConfig &margins, MarginEdge edge, QPointF delta, const PaperLayout &layout,
                         double widthMm, double heightMm, const DragRules &rules)
{
    if (!(layout.scale > 0))
        return margins;
    const double dx = delta.x() / layout.scale;
    const double dy = delta.y() / layout.scale;
    double top = _or0(margins.topMm);
    double bottom = _or0(margins.bottomMm);
    double left = _or0(margins.leftMm);
    double right = _or0(margins.rightMm);
    // The upper limit follows the page size: a fraction of 0.4 on a 150 mm height allows 60 mm.
    const double maxVertical = rules.maxMarginFraction * heightMm;
    const double maxHorizontal = rules.maxMarginFraction * widthMm;
    switch (edge) {
    case MarginEdge::top:
        top = _clampMargin(top + dy, rules.minMarginMm, maxVertical);
        // The linked edge takes the dragged edge's new value, not the same change, so an earlier
        // difference between the two is lost.
        if (rules.linkTopBottom)
            bottom = top;
        break;
    case MarginEdge::bottom:
        // The delta is subtracted because moving down shrinks the bottom margin: 10 mm dragged by
        // 8 units at scale 2 becomes 6 mm. The right edge works the same way with dx.
        bottom = _clampMargin(bottom - dy, rules.minMarginMm, maxVertical);
        if (rules.linkTopBottom)
            top = bottom;
        break;
    case MarginEdge::left:
        left = _clampMargin(left + dx, rules.minMarginMm, maxHorizontal);
        if (rules.linkLeftRight)
            right = left;
        break;
    case MarginEdge::right:
        right = _clampMargin(right - dx, rules.minMarginMm, maxHorizontal);
        if (rules.linkLeftRight)
            left = right;
        break;
    }
    const double inc = rules.snapIncrementMm;
    // All four margins are passed on, so one that was unset becomes 0 and edges that were not
    // dragged are snapped as well.
    return margins.copyWith({.topMm = snapToGrid(top, inc),
                             .bottomMm = snapToGrid(bottom, inc),
                             .leftMm = snapToGrid(left, inc),
                             .rightMm = snapToGrid(right, inc)});
}

// Leaves unset fields out of the map, which keeps them apart from a field set to 0. The keys must
// match those in marginsFromVariant, or a value is lost on the way back.
QVariantMap toVariant(const MarginConfig &m)
{
    QVariantMap map;
    auto putInt = [&](const char *key, const std::optional<int> &v) {
        if (v)
            map.insert(QString::fromLatin1(key), *v);
    };
    auto putMm = [&](const char *key, const std::optional<double> &v) {
        if (v)
            map.insert(QString::fromLatin1(key), *v);
    };
    putInt("scalePixels", m.scalePixels);
    putInt("offsetXPixels", m.offsetXPixels);
    putInt("offsetYPixels", m.offsetYPixels);
    putMm("topMm", m.topMm);
    putMm("bottomMm", m.bottomMm);
    putMm("leftMm", m.leftMm);
    putMm("rightMm", m.rightMm);
    putMm("bleedHorizontalMm", m.bleedHorizontalMm);
    putMm("bleedVerticalMm", m.bleedVerticalMm);
    putMm("offsetXMm", m.offsetXMm);
    putMm("offsetYMm", m.offsetYMm);
    return map;
}

MarginConfig marginsFromVariant(const QVariantMap &map)
{
    // A missing, null, non-numeric or non-finite entry reads as unset, so one bad value does not
    // spoil the other fields.
    auto value = [&](const char *key) -> std::optional<double> {
        const QVariant v = map.value(QString::fromLatin1(key));
        if (!v.isValid() || v.isNull())
            return std::nullopt;
        bool ok = false;
        const double d = v.toDouble(&ok);
        if (!ok || !std::isfinite(d))
            return std::nullopt;
        return d;
    };
    auto pixels = [&](const char *key) -> std::optional<int> {
        const auto d = value(key);
        // The bound keeps the conversion below within the range of int; outside that range the
        // cast would be undefined.
        if (!d || std::abs(*d) > 1e9)
            return std::nullopt;
        // Cuts towards zero: 2.9 becomes 2 and -2.9 becomes -2.
        return int(std::trunc(*d));
    };
    return MarginConfig{
        .scalePixels = pixels("scalePixels"),
        .offsetXPixels = pixels("offsetXPixels"),
        .offsetYPixels = pixels("offsetYPixels"),
        .topMm = value("topMm"),
        .bottomMm = value("bottomMm"),
        .leftMm = value("leftMm"),
        .rightMm = value("rightMm"),
        .bleedHorizontalMm = value("bleedHorizontalMm"),
        .bleedVerticalMm = value("bleedVerticalMm"),
        .offsetXMm = value("offsetXMm"),
        .offsetYMm = value("offsetYMm"),
    };
}

} // namespace halvex::preview

namespace halvex {

void PrintPreviewGeometry::setPaperWidthMm(double value)
{
    // An unchanged value returns before relayout, so it sends no signal. The other size setters do
    // the same.
    if (m_widthMm == value)
        return;
    m_widthMm = value;
    relayout();
}

void PrintPreviewGeometry::setPaperHeightMm(double value)
{
    if (m_heightMm == value)
        return;
    m_heightMm = value;
    relayout();
}

void PrintPreviewGeometry::setBoxWidth(double value)
{
    if (m_box.width() == value)
        return;
    m_box.setWidth(value);
    relayout();
}

void PrintPreviewGeometry::setBoxHeight(double value)
{
    if (m_box.height() == value)
        return;
    m_box.setHeight(value);
    relayout();
}

// Keeps the map as given next to its parsed form, because dragMargins hands the map back for an
// invalid edge. The layout does not depend on the margins and is not recomputed. There is no
// comparison, so setting equal margins also emits changed().
void PrintPreviewGeometry::setMargins(const QVariantMap &value)
{
    m_marginsVariant = value;
    m_margins = preview::marginsFromVariant(value);
    Q_EMIT changed();
}

// Has to run after a change of page or box size, since the readers use the stored layout. The
// signal comes last so that listeners see the new one.
void PrintPreviewGeometry::relayout()
{
    m_layout = preview::paperLayout(m_widthMm, m_heightMm, m_box);
    Q_EMIT changed();
}

QRectF PrintPreviewGeometry::printableRect() const
{
    return preview::printableRect(m_layout, m_margins);
}

bool PrintPreviewGeometry::hasPrintableArea() const
{
    return preview::hasPrintableArea(printableRect());
}

QRectF PrintPreviewGeometry::handle(preview::MarginEdge edge) const
{
    return preview::handleRect(edge, m_layout, m_margins);
}

// Returns the edge as its enum number, the form dragMargins accepts, or -1 when no handle is hit.
int PrintPreviewGeometry::hitTestEdge(double x, double y) const
{
    const auto edge = preview::hitTestEdge(QPointF(x, y), m_layout, m_margins);
    return edge ? int(*edge) : -1;
}

QVariantMap PrintPreviewGeometry::dragMargins(int edge, double dx, double dy, bool linkLeftRight, bool linkTopBottom,
                                              double minMarginMm, double maxMarginFraction,
                                              double snapIncrementMm) const
{
    // A -1 from hitTestEdge ends here and gives back the margins as they were set.
    if (edge < 0 || edge > 3)
        return m_marginsVariant;
    // The values are matched by position, so their order has to follow DragRules.
    const preview::DragRules rules{linkLeftRight, linkTopBottom, minMarginMm, maxMarginFraction, snapIncrementMm};
    return preview::toVariant(preview::dragMargins(m_margins, preview::MarginEdge(edge), QPointF(dx, dy), m_layout,
                                                   m_widthMm, m_heightMm, rules));
}

} // namespace halvex
