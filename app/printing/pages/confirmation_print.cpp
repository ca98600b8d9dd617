/*
 * Lays out and paints a one-page sheet for a chosen printer and paper size, then stores it as a
 * temporary PNG. The paper size and resolution give the page in pixels, layoutFor derives the
 * proportional positions from that, and the text blocks below the divider follow at fixed pixel
 * steps. All painting is finished before the coroutine first waits, for the encoder; the file is
 * written after that. Errors derived from std::exception end in a log line and an empty result.
 */
#include "printing/pages/confirmation_print.h"

#include "printing/image/print_image_codec.h"
#include "printing/pages/print_page_drawing.h"
#include "platform/log.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace halvex {

namespace {

const QColor accent(245, 124, 0);
const QColor label(80, 80, 80);
const QColor value(0, 0, 0);
const QColor dateGrey(180, 180, 180);

int roundHalfAway(double v)
{
    return int(std::round(v));
}

// Joins the display names in list order; an empty list gives an empty string. The pointers are
// dereferenced directly, so the list must hold no null entries.
QString names(const QList<PrintSizePtr> &sizes)
{
    QStringList list;
    for (const PrintSizePtr &size : sizes)
        list.append(size->displayName);
    return list.join(QStringLiteral(", "));
}

} // namespace

// The mark is sized from the divider, and so from the page height; the width decides the margin
// and the centring. For 1200 x 2000: margin 96, divider 900, markSize 495, markTop 45, strokes 40
// clamped to 30, knee 272, kneeX 173, markLeft 600 - 247 = 353 and headlineTop 45 + 495 + 54 =
// 594.
ConfirmationPrint::Layout ConfirmationPrint::layoutFor(int width, int height)
{
    Layout l;
    l.width = width;
    l.height = height;
    l.margin = roundHalfAway(0.08 * width);
    l.divider = roundHalfAway(0.45 * height);
    l.markSize = roundHalfAway(0.55 * l.divider);
    l.markTop = roundHalfAway(0.05 * l.divider);
    l.strokes = std::clamp(roundHalfAway(0.08 * l.markSize), 4, 30);
    l.knee = roundHalfAway(0.55 * l.markSize);
    l.kneeX = roundHalfAway(0.35 * l.markSize);
    l.markLeft = width / 2 - l.markSize / 2;
    l.headlineTop = l.markTop + l.markSize + roundHalfAway(0.06 * l.divider);
    return l;
}

// Repeats the steps by which generate() moves its own y, so the two must change together. With the
// divider at 900 the line is at 1084 without lists, 1200 with the strip list alone and 1316 with
// both.
int ConfirmationPrint::footerLineY(const Layout &layout, bool hasNormal, bool hasStrip)
{
    int y = layout.divider + 160;
    if (hasNormal)
        y = layout.divider + 276;
    if (hasStrip)
        y += 116;
    return y + 24;
}

QCoro::Task<std::optional<QString>> ConfirmationPrint::generate(PrintSizeMap sizes, QString version,
                                                                std::pair<int, int> dpi, PrintSize size,
                                                                Printer printer, QString supportHost)
{
    try {
        // Millimetres to pixels for each axis with its own resolution: 101.6 mm at 300 dpi is 4
        // in, so 1200 px.
        const int w = roundHalfAway(size.width / 25.4 * dpi.first);
        const int h = roundHalfAway(size.height / 25.4 * dpi.second);
        QImage page = pagedraw::whitePage(w, h);
        const Layout l = layoutFor(w, h);

        // The thick mark is made of parallel copies shifted by one pixel each. Both arms of a copy
        // share the point at the bottom, so they meet without a gap.
        for (int i = -l.strokes; i <= l.strokes; ++i) {
            pagedraw::line(page, {l.markLeft + i, l.markTop + l.knee}, {l.markLeft + i + l.kneeX, l.markTop + l.markSize},
                           accent, 3);
            pagedraw::line(page, {l.markLeft + i + l.kneeX, l.markTop + l.markSize},
                           {l.markLeft + i + l.markSize, l.markTop}, accent, 3);
        }

        const QImage headline = pagedraw::scaledText(QStringLiteral("Ready to Print"), accent, 3, 420);
        pagedraw::blend(page, headline, (w - headline.width()) / 2, l.headlineTop);

        const int m = l.margin;
        const int g = l.divider;
        pagedraw::line(page, {m, g}, {w - m, g}, accent, 3);
        pagedraw::text(page, QStringLiteral("Printer:"), {m, g + 40}, label, 48);
        pagedraw::text(page, printer.name, {m + 20, g + 96}, value, 48);

        int y = g + 160;
        const auto normal = sizes.find(PrintMode::normal);
        if (normal != sizes.end() && !normal->second.isEmpty()) {
            pagedraw::text(page, QStringLiteral("Sizes (Normal):"), {m, y}, label, 48);
            pagedraw::text(page, names(normal->second), {m + 20, g + 216}, value, 48);
            // One list takes 116 px: its label at y, the names 56 px lower and 60 px to whatever
            // follows. An absent or empty list moves nothing, so the strip list then takes its
            // place.
            y = g + 276;
        }
        const auto strip = sizes.find(PrintMode::strip);
        if (strip != sizes.end() && !strip->second.isEmpty()) {
            pagedraw::text(page, QStringLiteral("Sizes (Strip):"), {m, y}, label, 48);
            pagedraw::text(page, names(strip->second), {m + 20, y + 56}, value, 48);
            y += 116;
        }

        pagedraw::line(page, {m, y + 24}, {w - m, y + 24}, accent, 2);
        pagedraw::text(page, QStringLiteral("Pellora Halvex v") + version, {m, y + 54}, accent, 24);
        pagedraw::text(page, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")), {m, y + 86},
                       dateGrey, 24);
        pagedraw::text(page, QStringLiteral("Support: ") + supportHost, {m, y + 118}, accent, 24);

        const QByteArray png = co_await imaging::encodePngAsync(std::move(page));
        co_return pagedraw::writeTemporaryPng(
            png, QStringLiteral("confirmation-print-%1").arg(QDateTime::currentMSecsSinceEpoch()));
    } catch (const std::exception &e) {
        log::info(QStringLiteral("[ConfirmationPrint] Generation failed: ") + QString::fromUtf8(e.what()));
    }
    co_return std::nullopt;
}

} // namespace halvex
