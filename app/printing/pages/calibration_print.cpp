/*
 * Paints a test chart of a requested pixel size and turns it into a PNG in the temporary folder.
 * The drawing is synchronous and layers grid, frames, edge marks, rulers and captions onto one
 * white page through the pagedraw helpers; later layers cover earlier ones, so the order of the
 * blocks matters. The finished page then goes to the asynchronous encoder, and the file is written
 * once the bytes are back. No state is kept between calls.
 */
#include "printing/pages/calibration_print.h"

#include "printing/image/print_image_codec.h"
#include "printing/pages/print_page_drawing.h"
#include "models/number_format.h"
#include "platform/log.h"

#include <QDateTime>

namespace halvex {

namespace {

const QColor black(0, 0, 0);
const QColor scaleGrey(100, 100, 100);
const QColor gridGrey(210, 210, 210);
const QColor accent(245, 124, 0);
const QColor frameRed(200, 0, 0);

} // namespace

QString CalibrationPrint::headlineText(int width, int height)
{
    return QStringLiteral("%1 x %2 px").arg(width).arg(height);
}

// The millimetres are worked out from the pixels, not from the rounded inches, so no rounding
// carries over: 1000 px reads 3.33 in and 84.7 mm, where 3.33 x 25.4 would have given 84.6.
QString CalibrationPrint::physicalSizeText(int width, int height)
{
    return QStringLiteral("%1 x %2 in  /  %3 x %4 mm (@300dpi)")
        .arg(formatFixed(width / 300.0, 2), formatFixed(height / 300.0, 2), formatFixed(width / 300.0 * 25.4, 1),
             formatFixed(height / 300.0 * 25.4, 1));
}

QImage CalibrationPrint::_scaledText(const QString &text, const QColor &color, int factor)
{
    // 30 px of canvas per character is a starting width; pagedraw::scaledText widens it when the
    // face needs more.
    return pagedraw::scaledText(text, color, factor, 30 * int(text.size()));
}

QImage CalibrationPrint::draw(int w, int h)
{
    QImage page = pagedraw::whitePage(w, h);
    const int cx = w / 2;
    const int cy = h / 2;

    for (int x = 100; x < w; x += 100)
        pagedraw::line(page, {x, 0}, {x, h - 1}, gridGrey, 1);
    for (int y = 100; y < h; y += 100)
        pagedraw::line(page, {0, y}, {w - 1, y}, gridGrey, 1);

    const struct {
        int inset;
        QColor color;
    } frames[] = {{20, frameRed}, {40, accent}, {60, scaleGrey}};
    for (const auto &frame : frames) {
        const int c = frame.inset;
        // A frame whose opposite sides would cross is left out: at inset 60 a page 120 px wide
        // skips it, while at 121 px both sides fall on column 60.
        if (2 * c >= w || 2 * c >= h)
            continue;
        // Columns count from 0, hence the extra - 1: on a page 1200 px wide the frame at inset 20
        // has its right side in column 1179, which leaves 20 columns outside it, as on the left.
        pagedraw::line(page, {c, c}, {w - c - 1, c}, frame.color, 1);
        pagedraw::line(page, {c, h - c - 1}, {w - c - 1, h - c - 1}, frame.color, 1);
        pagedraw::line(page, {c, c}, {c, h - c - 1}, frame.color, 1);
        pagedraw::line(page, {w - c - 1, c}, {w - c - 1, h - c - 1}, frame.color, 1);
        pagedraw::text(page, QStringLiteral("%1px").arg(c), {c + 4, c + 2}, frame.color, 24);
    }

    pagedraw::line(page, {0, 0}, {80, 0}, black, 3);
    pagedraw::line(page, {0, 0}, {0, 80}, black, 3);
    pagedraw::line(page, {w - 81, 0}, {w - 1, 0}, black, 3);
    pagedraw::line(page, {w - 1, 0}, {w - 1, 80}, black, 3);
    pagedraw::line(page, {0, h - 1}, {80, h - 1}, black, 3);
    pagedraw::line(page, {0, h - 81}, {0, h - 1}, black, 3);
    pagedraw::line(page, {w - 81, h - 1}, {w - 1, h - 1}, black, 3);
    pagedraw::line(page, {w - 1, h - 81}, {w - 1, h - 1}, black, 3);

    pagedraw::line(page, {cx, 0}, {cx, 40}, black, 2);
    pagedraw::line(page, {cx, h - 41}, {cx, h - 1}, black, 2);
    pagedraw::line(page, {0, cy}, {40, cy}, black, 2);
    pagedraw::line(page, {w - 41, cy}, {w - 1, cy}, black, 2);
    pagedraw::line(page, {cx - 60, cy}, {cx + 60, cy}, black, 2);
    pagedraw::line(page, {cx, cy - 60}, {cx, cy + 60}, black, 2);
    pagedraw::circle(page, {cx, cy}, 30, black);

    for (int x = 0; x < w; x += 100) {
        const bool major = x % 200 == 0;
        pagedraw::line(page, {x, 0}, {x, major ? 20 : 10}, scaleGrey, 1);
        // Numbers too close to the right edge are dropped, though their ticks stay: on a page 1250
        // px wide, 1200 is not below 1170 and gets no number.
        if (major && x > 0 && x < w - 80)
            pagedraw::text(page, QString::number(x), {x + 3, 22}, scaleGrey, 24);
    }
    for (int y = 0; y < h; y += 100) {
        const bool major = y % 200 == 0;
        pagedraw::line(page, {0, y}, {major ? 20 : 10, y}, scaleGrey, 1);
        if (major && y > 0 && y < h - 40)
            pagedraw::text(page, QString::number(y), {22, y + 3}, scaleGrey, 24);
    }

    const QImage headline = _scaledText(headlineText(w, h), accent, 2);
    pagedraw::blend(page, headline, (w - headline.width()) / 2, 80);
    const QImage physical = _scaledText(physicalSizeText(w, h), scaleGrey, 1);
    // The captions are stacked by their rendered heights: the headline ends at its height + 80, so
    // this line starts 10 px below it, and TOP starts 20 px below this line, whatever face the
    // system supplied.
    pagedraw::blend(page, physical, (w - physical.width()) / 2, headline.height() + 90);
    const QImage top = _scaledText(QStringLiteral("TOP"), black, 1);
    pagedraw::blend(page, top, (w - top.width()) / 2, headline.height() + physical.height() + 110);
    const QImage bottom = _scaledText(QStringLiteral("BOTTOM"), black, 1);
    pagedraw::blend(page, bottom, (w - bottom.width()) / 2, h - bottom.height() - 80);
    const QImage left = _scaledText(QStringLiteral("LEFT"), black, 1);
    // LEFT ends 40 px above the centre row and RIGHT starts 40 px below it, which keeps both clear
    // of the centre marks.
    pagedraw::blend(page, left, 70, cy - left.height() - 40);
    const QImage right = _scaledText(QStringLiteral("RIGHT"), black, 1);
    pagedraw::blend(page, right, w - right.width() - 70, cy + 40);
    return page;
}

QCoro::Task<std::optional<QString>> CalibrationPrint::generate(int width, int height)
{
    try {
        QImage page = draw(width, height);
        // Encoding and writing both happen inside the try block, so a page size refused by
        // whitePage, a failed encoding and a failed write all end in the same log line and an
        // empty answer.
        const QByteArray png = co_await imaging::encodePngAsync(std::move(page));
        co_return pagedraw::writeTemporaryPng(
            png, QStringLiteral("calibration-%1x%2-%3").arg(width).arg(height).arg(QDateTime::currentMSecsSinceEpoch()));
    } catch (const std::exception &e) {
        log::info(QStringLiteral("[CalibrationPrint] Generation failed: ") + QString::fromUtf8(e.what()));
    }
    co_return std::nullopt;
}

} // namespace halvex
