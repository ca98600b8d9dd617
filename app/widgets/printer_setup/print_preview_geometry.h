#pragma once

// The one geometry of the print preview: where the paper, the printable area, the bleed and
// the photo lie in a box of the margin editor, where the four margin handles sit and what a
// drag of one of them does to the margins. The painted preview and the drag layer both use
// it, so the handles lie exactly on the painted margin lines.
//
// Free functions for C++ and the tests; PrintPreviewGeometry hands the same answers to QML.

#include "models/margin_config.h"

#include <QList>
#include <QLineF>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace halvex::preview {

// Room kept around the paper (for rulers and edge labels), in logical pixels.
inline constexpr double boxPadding = 80;

// The paper inside a box: valid only when both paper sides and both box sides less the
// padding are above 0; otherwise the scale is 1 and the paper an empty rectangle at (0, 0).
struct PaperLayout {
    bool valid = false;
    double scale = 1;  // logical pixels per millimetre
    QRectF paper;
};

[[nodiscard]] PaperLayout paperLayout(double widthMm, double heightMm, QSizeF box);

// The paper shrunk by the four page margins (unset margins count 0).
[[nodiscard]] QRectF printableRect(const PaperLayout &layout, const MarginConfig &margins);
// A printable area with no width or height left: the margins exceed the paper.
[[nodiscard]] bool hasPrintableArea(const QRectF &printable);

// The image bleed around the paper: drawn only when a bleed axis is set and not 0, no pixel
// field is set and one axis is above 0.
struct BleedLayer {
    QRectF rect;         // the paper grown by the bleed
    QList<QRectF> bands; // the parts of rect outside the paper: top, bottom, left, right
    QString label;       // "Bleed: H=2.0mm V=1.7mm"
};
[[nodiscard]] std::optional<BleedLayer> bleedLayer(const PaperLayout &layout, const MarginConfig &margins);

// The photo as the pixel adjustments place it, in logical pixels.
struct PhotoLayer {
    QRectF rect;
    int scale = 0;    // scalePixels, unset 0
    int offsetX = 0;  // offsetXPixels, unset 0
    int offsetY = 0;  // offsetYPixels, unset 0
    QList<QRectF> overhang;  // the photo outside the paper (only with a scale above 0 or an offset)
    bool dashedPaperEdge = false;  // the photo is smaller than the paper
    QString info;  // "Scale: 5  X: 0  Y: 0"; empty without a pixel adjustment
};
[[nodiscard]] PhotoLayer photoLayer(const PaperLayout &layout, double widthMm, double heightMm, double dpiX,
                                    double dpiY, const MarginConfig &margins);

// The four bands between the paper and the printable area (top, bottom, left, right).
[[nodiscard]] QList<QRectF> safeZoneBands(const QRectF &paper, const QRectF &printable);
// The edges of the printable area that lie strictly inside the paper.
[[nodiscard]] QList<QLineF> marginGuides(const QRectF &paper, const QRectF &printable);
// Through the middle of the printable area, along its longer side.
[[nodiscard]] QLineF stripCutLine(const QRectF &printable);

// Ruler step for a side of the paper: 5, 10, 20 or 50 millimetres.
[[nodiscard]] double rulerStep(double lengthMm);
struct RulerTick {
    double mm = 0;
    bool major = false;  // 8 pixels long and labelled; every fifth tick
};
[[nodiscard]] std::vector<RulerTick> rulerTicks(double lengthMm);

// The pieces of a dashed line (dash long, 4 pixels apart).
[[nodiscard]] std::vector<QLineF> dashedLine(QPointF from, QPointF to, double dash);

// The margin handles, in hit-test order.
enum class MarginEdge { top, bottom, left, right };

// 12 pixels thick, centred on the margin line, as long as the paper side.
[[nodiscard]] QRectF handleRect(MarginEdge edge, const PaperLayout &layout, const MarginConfig &margins);
// The first handle (top, bottom, left, right) whose rectangle holds the point.
[[nodiscard]] std::optional<MarginEdge> hitTestEdge(QPointF point, const PaperLayout &layout,
                                                    const MarginConfig &margins);

struct DragRules {
    bool linkLeftRight = true;
    bool linkTopBottom = true;
    double minMarginMm = 0;
    double maxMarginFraction = 0.25;
    double snapIncrementMm = 0.1;  // no snapping when not above 0
};

// v rounded to the grid (halves away from zero); v itself when the increment is not above 0.
[[nodiscard]] double snapToGrid(double value, double increment);

// One drag step of a handle by delta (logical pixels): dragging toward the paper's centre
// widens that margin, held within [minMarginMm, maxMarginFraction x the paper side]; a linked
// partner follows; all four margins snap. Only the four page margins change.
[[nodiscard]] MarginConfig dragMargins(const MarginConfig &margins, MarginEdge edge, QPointF delta,
                                       const PaperLayout &layout, double widthMm, double heightMm,
                                       const DragRules &rules);

// MarginConfig in the form QML holds it: a map of the set fields under their names.
[[nodiscard]] QVariantMap toVariant(const MarginConfig &margins);
// From that form; members that are absent, null or undefined leave the field unset.
[[nodiscard]] MarginConfig marginsFromVariant(const QVariantMap &map);

} // namespace halvex::preview

namespace halvex {

// The preview geometry for one box, for QML: the canvas and the drag layer both bind to it.
class PrintPreviewGeometry : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// Paper width in millimetres.
    Q_PROPERTY(double paperWidthMm READ paperWidthMm WRITE setPaperWidthMm NOTIFY changed)
    /// Paper height in millimetres.
    Q_PROPERTY(double paperHeightMm READ paperHeightMm WRITE setPaperHeightMm NOTIFY changed)
    /// The box the preview fills, logical pixels.
    Q_PROPERTY(double boxWidth READ boxWidth WRITE setBoxWidth NOTIFY changed)
    Q_PROPERTY(double boxHeight READ boxHeight WRITE setBoxHeight NOTIFY changed)
    /// The margins in their QML form (see preview::toVariant).
    Q_PROPERTY(QVariantMap margins READ margins WRITE setMargins NOTIFY changed)
    /// Whether a paper can be laid out in the box.
    Q_PROPERTY(bool valid READ valid NOTIFY changed)
    /// Logical pixels per millimetre.
    Q_PROPERTY(double scale READ scale NOTIFY changed)
    Q_PROPERTY(QRectF paperRect READ paperRect NOTIFY changed)
    Q_PROPERTY(QRectF printableRect READ printableRect NOTIFY changed)
    /// False when the margins leave no printable area.
    Q_PROPERTY(bool hasPrintableArea READ hasPrintableArea NOTIFY changed)
    Q_PROPERTY(QRectF topHandle READ topHandle NOTIFY changed)
    Q_PROPERTY(QRectF bottomHandle READ bottomHandle NOTIFY changed)
    Q_PROPERTY(QRectF leftHandle READ leftHandle NOTIFY changed)
    Q_PROPERTY(QRectF rightHandle READ rightHandle NOTIFY changed)
public:
    // The edges as QML sees them (hitTestEdge answers -1 for none).
    enum Edge { Top = 0, Bottom = 1, Left = 2, Right = 3 };
    Q_ENUM(Edge)

    using QObject::QObject;

    [[nodiscard]] double paperWidthMm() const { return m_widthMm; }
    [[nodiscard]] double paperHeightMm() const { return m_heightMm; }
    [[nodiscard]] double boxWidth() const { return m_box.width(); }
    [[nodiscard]] double boxHeight() const { return m_box.height(); }
    [[nodiscard]] QVariantMap margins() const { return m_marginsVariant; }
    void setPaperWidthMm(double value);
    void setPaperHeightMm(double value);
    void setBoxWidth(double value);
    void setBoxHeight(double value);
    void setMargins(const QVariantMap &value);

    [[nodiscard]] bool valid() const { return m_layout.valid; }
    [[nodiscard]] double scale() const { return m_layout.scale; }
    [[nodiscard]] QRectF paperRect() const { return m_layout.paper; }
    [[nodiscard]] QRectF printableRect() const;
    [[nodiscard]] bool hasPrintableArea() const;
    [[nodiscard]] QRectF topHandle() const { return handle(preview::MarginEdge::top); }
    [[nodiscard]] QRectF bottomHandle() const { return handle(preview::MarginEdge::bottom); }
    [[nodiscard]] QRectF leftHandle() const { return handle(preview::MarginEdge::left); }
    [[nodiscard]] QRectF rightHandle() const { return handle(preview::MarginEdge::right); }

    // The handle under the point, or -1.
    Q_INVOKABLE int hitTestEdge(double x, double y) const;
    // One drag step of the edge's handle; answers the new margins in their QML form.
    Q_INVOKABLE QVariantMap dragMargins(int edge, double dx, double dy, bool linkLeftRight, bool linkTopBottom,
                                        double minMarginMm = 0, double maxMarginFraction = 0.25,
                                        double snapIncrementMm = 0.1) const;

Q_SIGNALS:
    void changed();

private:
    [[nodiscard]] QRectF handle(preview::MarginEdge edge) const;
    void relayout();

    double m_widthMm = 0;
    double m_heightMm = 0;
    QSizeF m_box;
    MarginConfig m_margins;
    QVariantMap m_marginsVariant;
    preview::PaperLayout m_layout;
};

} // namespace halvex
