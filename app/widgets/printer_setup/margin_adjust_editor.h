#pragma once

// The state of the margin adjustment dialog: the MarginConfig being edited, the texts of its
// eleven fields, the link switches and the rules by which typing, submitting, the minus and
// plus buttons, the presets, "Center" and "Reset All" change the configuration; and the
// calibration prints, which print a chart with the configuration as edited.
//
// Fields are named as MarginConfig names them ("scalePixels", "topMm", "bleedVerticalMm").

#include "models/margin_config.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <optional>

namespace halvex {

class MarginAdjustEditor : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The configuration being edited, in its QML form (set fields under their names).
    Q_PROPERTY(QVariantMap margins READ margins WRITE setMargins NOTIFY marginsChanged)
    /// The text of each of the eleven fields, by field name.
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)
    Q_PROPERTY(bool linkLeftRight MEMBER m_linkLeftRight NOTIFY linksChanged)
    Q_PROPERTY(bool linkTopBottom MEMBER m_linkTopBottom NOTIFY linksChanged)
    Q_PROPERTY(bool linkBleed MEMBER m_linkBleed NOTIFY linksChanged)
    /// Device dots per inch, horizontal and vertical (the pixel read-outs use them).
    Q_PROPERTY(double dpiX READ dpiX WRITE setDpiX NOTIFY dpiChanged)
    Q_PROPERTY(double dpiY READ dpiY WRITE setDpiY NOTIFY dpiChanged)
    /// The largest millimetre offset allowed: the smallest non-zero bleed (0 without bleed).
    Q_PROPERTY(double maxOffset READ maxOffset NOTIFY marginsChanged)
    /// Whether the "Position Offset" rows are shown: a bleed axis is set and not 0.
    Q_PROPERTY(bool showPositionOffset READ showPositionOffset NOTIFY marginsChanged)
    /// Whether any edit was made since the start.
    Q_PROPERTY(bool edited READ edited NOTIFY marginsChanged)

    /// Where calibration charts print: printer name (empty: none), the page and the mode.
    Q_PROPERTY(QString printerName MEMBER m_printerName NOTIFY printTargetChanged)
    Q_PROPERTY(QVariantMap printSize MEMBER m_printSize NOTIFY printTargetChanged)
    Q_PROPERTY(QString mode MEMBER m_mode NOTIFY printTargetChanged)
    Q_PROPERTY(bool isPrintingCalibration READ isPrintingCalibration NOTIFY calibrationChanged)
    /// The line under the test-print buttons; empty when none.
    Q_PROPERTY(QString calibrationStatus READ calibrationStatus NOTIFY calibrationChanged)
public:
    explicit MarginAdjustEditor(QObject *parent = nullptr);
    ~MarginAdjustEditor() override;

    [[nodiscard]] QVariantMap margins() const;
    // Starts over from this configuration (fills every field).
    void setMargins(const QVariantMap &margins);
    void setConfig(const MarginConfig &config);
    [[nodiscard]] const MarginConfig &config() const { return m_config; }
    [[nodiscard]] QVariantMap texts() const { return m_texts; }
    [[nodiscard]] QString text(const QString &field) const { return m_texts.value(field).toString(); }
    [[nodiscard]] double dpiX() const { return m_dpiX; }
    [[nodiscard]] double dpiY() const { return m_dpiY; }
    void setDpiX(double value);
    void setDpiY(double value);
    void setLinks(bool leftRight, bool topBottom, bool bleed);
    [[nodiscard]] double maxOffset() const;
    [[nodiscard]] bool showPositionOffset() const;
    [[nodiscard]] bool edited() const { return m_edited; }
    [[nodiscard]] bool isPrintingCalibration() const { return m_printing; }
    [[nodiscard]] QString calibrationStatus() const { return m_calibrationStatus.value_or(QString()); }

    // The text form of a field's value: pixels as whole numbers ("0" when unset), millimetres
    // with one decimal ("" when unset).
    [[nodiscard]] static QString formatField(const QString &field, const MarginConfig &config);

    // The common update: the configuration becomes `margins` and every field is rewritten.
    Q_INVOKABLE void updateMargins(const QVariantMap &margins);

    // The text of a field changed as the operator typed; applies it by the field's rules.
    Q_INVOKABLE void textEdited(const QString &field, const QString &text);
    // The field was submitted (Enter).
    Q_INVOKABLE void textSubmitted(const QString &field, const QString &text);
    // The minus (-1) or plus (+1) button of a field's row.
    Q_INVOKABLE void step(const QString &field, int direction);
    // Whether the row's buttons work (the offset rows need a bleed to move within).
    Q_INVOKABLE bool canStep(const QString &field) const;
    // Pixels of a page margin at the printer's resolution ("Top" uses the vertical dpi).
    // (The margin as it will print: rounded to the whole points CUPS takes.)
    Q_INVOKABLE int pixelReadout(const QString &field) const;
    // What a page margin prints as, "9pt 38px".
    Q_INVOKABLE QString printedReadout(const QString &field) const;

    // "Center": both pixel offsets 0.
    Q_INVOKABLE void center();
    // "DNP" (2.0 / 1.7) or "Off" (0 / 0) bleed.
    Q_INVOKABLE void bleedPreset(const QString &preset);
    // "Reset All": every field set to zero.
    Q_INVOKABLE void resetAll();

    // Reads the printer's default resolution into dpiX/dpiY, (300, 300) when that fails or
    // there is no printer; emits dpiResolved.
    Q_INVOKABLE void resolveDpi();

    // Prints a calibration chart of width x height device pixels on the printer with the
    // configuration as edited; does nothing while one runs or without a printer.
    Q_INVOKABLE void printCalibration(int width, int height);

    // How long a calibration status stays after a print (tests shorten it).
    int statusClearMs = 3000;

Q_SIGNALS:
    void marginsChanged();
    void textsChanged();
    void linksChanged();
    void dpiChanged();
    void dpiResolved();
    void printTargetChanged();
    void calibrationChanged();

private:
    void commit(const MarginConfig &config);
    void applyMargin(const QString &field, double value);
    void applyBleed(const QString &field, double value);
    void applyOffset(const QString &field, double value);
    QCoro::Task<void> runCalibration(int width, int height);

    MarginConfig m_config;
    QVariantMap m_texts;
    bool m_linkLeftRight = true;
    bool m_linkTopBottom = true;
    bool m_linkBleed = true;
    bool m_edited = false;
    double m_dpiX = 300;
    double m_dpiY = 300;
    QString m_printerName;
    QVariantMap m_printSize;
    QString m_mode = QStringLiteral("normal");
    bool m_printing = false;
    std::optional<QString> m_calibrationStatus;
    QTimer m_statusTimer;
};

} // namespace halvex
