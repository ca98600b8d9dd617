#pragma once

// The confirmation page: a one-page test sheet (check mark, "Ready to Print", the printer's
// name, the sizes it offers, version, date and support line) drawn at the printer's
// resolution for the chosen size and written as a PNG file in the temporary folder.

#include "printing/print_size_map.h"
#include "models/print_types.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace halvex {

class ConfirmationPrint
{
public:
    // Where things go on a page of width x height pixels.
    struct Layout {
        int width = 0, height = 0;
        int margin = 0;         // m
        int divider = 0;        // g: the divider's y
        int markSize = 0;       // o
        int markTop = 0;        // t
        int strokes = 0;        // k: the mark is 2k + 1 lines wide
        int knee = 0;           // a
        int kneeX = 0;          // b
        int markLeft = 0;       // L
        int headlineTop = 0;
    };
    [[nodiscard]] static Layout layoutFor(int width, int height);

    // The y of the footer line: below the size lists that are not empty.
    [[nodiscard]] static int footerLineY(const Layout &layout, bool hasNormal, bool hasStrip);

    // Draws and writes the page "confirmation-print-<ms>.png"; answers its path, or nothing
    // (logged) when anything fails.
    static QCoro::Task<std::optional<QString>> generate(PrintSizeMap sizes, QString version, std::pair<int, int> dpi,
                                                        PrintSize size, Printer printer,
                                                        QString supportHost = QStringLiteral("help.pellora.com"));
};

} // namespace halvex
