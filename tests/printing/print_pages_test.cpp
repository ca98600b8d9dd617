// The test pages as PNG files, checked by geometry: what is drawn where.

#include "printing/pages/calibration_print.h"
#include "printing/pages/confirmation_print.h"
#include "platform/log.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

const QRgb accent = qRgb(245, 124, 0);
const QRgb labelGrey = qRgb(80, 80, 80);
const QRgb black = qRgb(0, 0, 0);
const QRgb white = qRgb(255, 255, 255);

int countColour(const QImage &image, QRect area, QRgb colour)
{
    int n = 0;
    area &= image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
    return n;
}

// Pixels that are neither white nor the colours of the grid or rulers.
int countInk(const QImage &image, QRect area)
{
    int n = 0;
    area &= image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += qRed(image.pixel(x, y)) < 200 || qBlue(image.pixel(x, y)) < 200;
    return n;
}

PrintSizePtr size(const char *name, double w, double h)
{
    return std::make_shared<const PrintSize>(PrintSize{QString::fromLatin1(name), QString::fromLatin1(name), w, h});
}

QImage load(const QString &path)
{
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

} // namespace

TEST(ConfirmationPage, LayoutOfTheWorkedExample)
{
    const ConfirmationPrint::Layout l = ConfirmationPrint::layoutFor(1200, 1800);
    EXPECT_EQ(l.margin, 96);
    EXPECT_EQ(l.divider, 810);
    EXPECT_EQ(l.markSize, 446);
    EXPECT_EQ(l.markTop, 41);
    EXPECT_EQ(l.strokes, 30);
    EXPECT_EQ(l.knee, 245);
    EXPECT_EQ(l.kneeX, 156);
    EXPECT_EQ(l.markLeft, 377);
    EXPECT_EQ(l.headlineTop, 536);
    EXPECT_EQ(ConfirmationPrint::footerLineY(l, true, true), 810 + 276 + 116 + 24);
    EXPECT_EQ(ConfirmationPrint::footerLineY(l, true, false), 810 + 276 + 24);
    // A small page keeps at least 4 strokes either side.
    EXPECT_EQ(ConfirmationPrint::layoutFor(100, 100).strokes, 4);
}

TEST(ConfirmationPage, WhatIsDrawnWhere)
{
    const PrintSizePtr fourBySix = size("4x6", 101.6, 152.4);
    PrintSizeMap sizes{{PrintMode::normal, {fourBySix, size("5x7", 127, 177.8)}}, {PrintMode::strip, {size("2x6", 50.8, 152.4)}}};
    const Printer printer{QStringLiteral("Studio Printer"), false, PrinterStatus::connected};
    const std::optional<QString> file = await(ConfirmationPrint::generate(sizes, QStringLiteral("2.4.1.57"), {300, 300},
                                                                         *fourBySix, printer, QStringLiteral("help.example")));
    ASSERT_TRUE(file);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^confirmation-print-\\d{13}\\.png$")).match(QFileInfo(*file).fileName()).hasMatch());
    EXPECT_EQ(QFileInfo(*file).absolutePath(), QDir(QDir::tempPath()).absolutePath());
    const QImage page = load(*file);
    QFile::remove(*file);
    ASSERT_EQ(page.size(), QSize(1200, 1800));

    // Check mark: the middle stroke of the left arm, and white outside the mark.
    EXPECT_EQ(page.pixel(377 + 78, 41 + 245 + 100), accent);
    EXPECT_EQ(page.pixel(377 - 40, 41 + 245), white);
    // Headline: orange text centred below the mark.
    EXPECT_GT(countColour(page, QRect(200, 536, 800, 156), accent), 500);
    EXPECT_EQ(countColour(page, QRect(0, 536, 90, 156), accent), 0);
    // Divider across the page between the margins.
    EXPECT_EQ(page.pixel(96, 810), accent);
    EXPECT_EQ(page.pixel(1104, 810), accent);
    EXPECT_EQ(page.pixel(50, 810), white);
    // "Printer:" in grey, the name in black below it.
    EXPECT_GT(countColour(page, QRect(96, 850, 250, 56), labelGrey), 100);
    EXPECT_GT(countColour(page, QRect(116, 906, 500, 56), black), 100);
    // Both size lists, then the footer line at 810 + 276 + 116 + 24.
    EXPECT_GT(countColour(page, QRect(96, 970, 400, 56), labelGrey), 100);
    EXPECT_GT(countColour(page, QRect(116, 1026, 300, 56), black), 50);
    EXPECT_GT(countColour(page, QRect(96, 1086, 400, 56), labelGrey), 100);
    EXPECT_EQ(page.pixel(600, 1226), accent);
    EXPECT_GT(countColour(page, QRect(96, 1256, 500, 30), accent), 50) << "version line";

    // Without strip sizes the footer moves up by 116.
    sizes.erase(PrintMode::strip);
    const std::optional<QString> second =
        await(ConfirmationPrint::generate(sizes, QStringLiteral("2.4.1.57"), {300, 300}, *fourBySix, printer));
    ASSERT_TRUE(second);
    const QImage shorter = load(*second);
    QFile::remove(*second);
    EXPECT_EQ(shorter.pixel(600, 1110), accent);
    EXPECT_EQ(shorter.pixel(600, 1226), white);
}

TEST(ConfirmationPage, FailureGivesNoFile)
{
    log::ScopedLogCapture log;
    const std::optional<QString> file = await(ConfirmationPrint::generate(
        {}, QStringLiteral("1"), {300, 300}, PrintSize{QStringLiteral("bad"), QStringLiteral("bad"), 0, 100}, Printer{}));
    EXPECT_FALSE(file);
    EXPECT_TRUE(log.contains(QStringLiteral("[ConfirmationPrint] Generation failed: ")));
}

TEST(CalibrationPage, Texts)
{
    EXPECT_EQ(CalibrationPrint::headlineText(1200, 1800), QStringLiteral("1200 x 1800 px"));
    EXPECT_EQ(CalibrationPrint::physicalSizeText(1200, 1800), QStringLiteral("4.00 x 6.00 in  /  101.6 x 152.4 mm (@300dpi)"));
    EXPECT_EQ(CalibrationPrint::physicalSizeText(1240, 1844), QStringLiteral("4.13 x 6.15 in  /  105.0 x 156.1 mm (@300dpi)"));
    EXPECT_EQ(CalibrationPrint::physicalSizeText(1280, 1920), QStringLiteral("4.27 x 6.40 in  /  108.4 x 162.6 mm (@300dpi)"));
}

TEST(CalibrationPage, WhatIsDrawnWhere)
{
    const std::optional<QString> file = await(CalibrationPrint::generate(1200, 1800));
    ASSERT_TRUE(file);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^calibration-1200x1800-\\d{13}\\.png$")).match(QFileInfo(*file).fileName()).hasMatch());
    const QImage page = load(*file);
    QFile::remove(*file);
    ASSERT_EQ(page.size(), QSize(1200, 1800));

    const QRgb grid = qRgb(210, 210, 210), scale = qRgb(100, 100, 100), red = qRgb(200, 0, 0);
    // 11 vertical and 17 horizontal grid lines.
    for (int x = 100; x < 1200; x += 100)
        EXPECT_EQ(page.pixel(x, 1500), grid) << x;
    for (int y = 100; y < 1800; y += 100)
        EXPECT_EQ(page.pixel(1000, y), grid) << y;
    EXPECT_EQ(page.pixel(1150, 1550), white);
    // Inset frames at 20, 40 and 60 px.
    EXPECT_EQ(page.pixel(20, 1500), red);
    EXPECT_EQ(page.pixel(1179, 1500), red);
    EXPECT_EQ(page.pixel(1000, 1779), red);
    EXPECT_EQ(page.pixel(40, 1500), accent);
    EXPECT_EQ(page.pixel(60, 1500), scale);
    // Corner marks, 80 px long.
    EXPECT_EQ(page.pixel(60, 0), black);
    EXPECT_EQ(page.pixel(1199, 60), black);
    EXPECT_EQ(page.pixel(0, 1760), black);
    // Centre cross and circle.
    EXPECT_EQ(page.pixel(600, 950), black);
    EXPECT_EQ(page.pixel(650, 900), black);
    EXPECT_EQ(page.pixel(630, 900), black);
    EXPECT_EQ(page.pixel(615, 915), white);
    // Rulers: long ticks on multiples of 200, short ones between; labels from 200 on.
    EXPECT_EQ(page.pixel(200, 15), scale);
    EXPECT_EQ(page.pixel(300, 15), grid);
    EXPECT_EQ(page.pixel(300, 5), scale);
    EXPECT_GT(countInk(page, QRect(203, 22, 60, 30)), 20) << "label 200";
    EXPECT_GT(countInk(page, QRect(22, 1603, 60, 30)), 20) << "label 1600";
    // Headline in orange near the top, centred.
    EXPECT_GT(countColour(page, QRect(300, 80, 600, 110), accent), 0);
    // TOP and BOTTOM near their edges, LEFT and RIGHT beside the centre.
    EXPECT_GT(countInk(page, QRect(500, 1600, 200, 120)), 50);
    EXPECT_GT(countInk(page, QRect(70, 800, 150, 60)), 50);
    EXPECT_GT(countInk(page, QRect(1000, 940, 130, 60)), 50);
}

TEST(CalibrationPage, NarrowPageSkipsTheWideFrame)
{
    const QImage page = CalibrationPrint::draw(100, 1200);
    EXPECT_EQ(page.pixel(20, 950), qRgb(200, 0, 0));
    EXPECT_EQ(page.pixel(40, 950), accent);
    EXPECT_EQ(page.pixel(60, 950), white) << "2 x 60 >= 100";
    EXPECT_EQ(page.pixel(59, 950), accent) << "the 40 px frame's right side";

    log::ScopedLogCapture log;
    EXPECT_FALSE(await(CalibrationPrint::generate(0, 1800)));
    EXPECT_TRUE(log.contains(QStringLiteral("[CalibrationPrint] Generation failed: ")));
}
