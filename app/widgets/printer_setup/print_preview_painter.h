#pragma once

// The painted print preview: one page to scale with the paper, the printable area (or the
// warning that there is none), the bleed, the photo as the pixel adjustments place it, the
// safe zone, dashed margin guides, edge labels, the strip cut line and millimetre rulers.
// Every position comes from the preview geometry (print_preview_geometry.h).
//
// A failure while painting draws a grey box for that frame and reports paintFailed; the
// QML view then shows its simpler compatibility view.

#include "models/margin_config.h"

#include <QQuickPaintedItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace halvex {

class PrintPreviewPainter : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double paperWidthMm READ paperWidthMm WRITE setPaperWidthMm NOTIFY inputsChanged)
    Q_PROPERTY(double paperHeightMm READ paperHeightMm WRITE setPaperHeightMm NOTIFY inputsChanged)
    /// The margins in their QML form (see preview::toVariant).
    Q_PROPERTY(QVariantMap margins READ margins WRITE setMargins NOTIFY inputsChanged)
    Q_PROPERTY(double dpiX READ dpiX WRITE setDpiX NOTIFY inputsChanged)
    Q_PROPERTY(double dpiY READ dpiY WRITE setDpiY NOTIFY inputsChanged)
    Q_PROPERTY(bool showStripPreview READ showStripPreview WRITE setShowStripPreview NOTIFY inputsChanged)
    Q_PROPERTY(bool showSafeZone READ showSafeZone WRITE setShowSafeZone NOTIFY inputsChanged)
    /// Makes the next paint fail (how the compatibility view is tried out).
    Q_PROPERTY(bool failNextPaint READ failNextPaint WRITE setFailNextPaint NOTIFY inputsChanged)
    /// How many frames were painted.
    Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)
public:
    explicit PrintPreviewPainter(QQuickItem *parent = nullptr);

    [[nodiscard]] double paperWidthMm() const { return m_widthMm; }
    [[nodiscard]] double paperHeightMm() const { return m_heightMm; }
    [[nodiscard]] QVariantMap margins() const { return m_marginsVariant; }
    [[nodiscard]] double dpiX() const { return m_dpiX; }
    [[nodiscard]] double dpiY() const { return m_dpiY; }
    [[nodiscard]] bool showStripPreview() const { return m_strip; }
    [[nodiscard]] bool showSafeZone() const { return m_safeZone; }
    [[nodiscard]] int paintCount() const { return m_paintCount; }
    [[nodiscard]] bool failNextPaint() const { return m_failNextPaint; }
    void setFailNextPaint(bool value)
    {
        m_failNextPaint = value;
        changed();
    }
    void setPaperWidthMm(double value);
    void setPaperHeightMm(double value);
    void setMargins(const QVariantMap &value);
    void setDpiX(double value);
    void setDpiY(double value);
    void setShowStripPreview(bool value);
    void setShowSafeZone(bool value);

    void paint(QPainter *painter) override;

    // Paints the preview of a page into a box of the painter's size (throws on failure).
    static void paintPreview(QPainter &painter, QSizeF box, double widthMm, double heightMm, const MarginConfig &margins,
                             double dpiX, double dpiY, bool showStripPreview, bool showSafeZone);

Q_SIGNALS:
    void inputsChanged();
    void painted();
    void paintFailed();

private:
    void changed();

    double m_widthMm = 0;
    double m_heightMm = 0;
    MarginConfig m_margins;
    QVariantMap m_marginsVariant;
    double m_dpiX = 300;
    double m_dpiY = 300;
    bool m_strip = false;
    bool m_safeZone = true;
    bool m_failNextPaint = false;
    int m_paintCount = 0;
};

} // namespace halvex
