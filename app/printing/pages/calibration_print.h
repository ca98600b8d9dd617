#pragma once

// The calibration page: a full-bleed test chart of a given pixel size (100 px grid, inset
// frames at 20, 40 and 60 px, corner and centre marks, pixel rulers, the size in pixels and
// in inches and millimetres at 300 dpi, and TOP/BOTTOM/LEFT/RIGHT at the edges). Printed
// through a printer's normal path it shows how far the printer crops, shifts or scales.

#include <QColor>
#include <QImage>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace halvex {

class CalibrationPrint
{
public:
    // Draws the chart and writes "calibration-<W>x<H>-<ms>.png" in the temporary folder;
    // answers its path, or nothing (logged) when anything fails. The caller deletes it.
    static QCoro::Task<std::optional<QString>> generate(int width, int height);

    // The chart itself.
    [[nodiscard]] static QImage draw(int width, int height);

    // "1200 x 1800 px"
    [[nodiscard]] static QString headlineText(int width, int height);
    // "4.00 x 6.00 in  /  101.6 x 152.4 mm (@300dpi)"
    [[nodiscard]] static QString physicalSizeText(int width, int height);

private:
    // The text rendered on its own, tightly cropped and scaled by factor.
    static QImage _scaledText(const QString &text, const QColor &color, int factor);
};

} // namespace halvex
