// The URF raster decoder: hand-made byte tables for the edge cases, and pages rendered by
// tools we did not write (Ghostscript's appleraster device, cupsfilter).

#include "ipp/urf_decoder.h"
#include "ipp_test_support.h"
#include "platform/log.h"
#include "urf_fixtures.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

QRgb pixel(const QImage &image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

TEST(UrfDecoder, RefusedDocuments)
{
    log::ScopedLogCapture capture;
    struct Case {
        const char *what;
        QByteArray doc;
    };
    QByteArray wrongMagic = urfSolidPage(2, 2, 0, 0, 0);
    wrongMagic[0] = 'X';
    const Case cases[] = {
        {"43 bytes", urfHeader(2, 2).left(43)},
        {"wrong magic", wrongMagic},
        {"40 bits per pixel", urfDocument(2, 1, {0, 1, 0, 0, 0, 0, 0}, 40)},
        {"7 bits per pixel", urfDocument(2, 1, {0, 1, 0}, 7)},
        {"width 0", urfHeader(0, 5)},
        {"height 30001", urfHeader(5, 30001)},
        {"above the pixel cap", urfHeader(10000, 4001) + QByteArray(20, '\x80')},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(UrfDecoder::decode(c.doc).isNull()) << c.what;
        EXPECT_FALSE(UrfDecoder::decodeToJpeg(c.doc).has_value()) << c.what;
        EXPECT_FALSE(UrfDecoder::refusal(c.doc).isEmpty()) << c.what;
    }
    // The header line is logged before the checks.
    EXPECT_TRUE(capture.contains(QStringLiteral("[URF] bpp=40 cs=1 dpi=300 → 5Bpp 2x1")));
    EXPECT_TRUE(capture.contains(QStringLiteral("[URF] bpp=7 cs=1 dpi=300 → 0Bpp 2x1")));
}

TEST(UrfDecoder, Dimensions)
{
    const auto d = UrfDecoder::getDimensions(urfHeader(30000, 1, 24, 600));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 30000u);
    EXPECT_EQ(d->height, 1u);
    EXPECT_EQ(d->dpi, 600u);
    EXPECT_FALSE(UrfDecoder::getDimensions(urfHeader(30001, 1)));
    EXPECT_FALSE(UrfDecoder::getDimensions(urfHeader(1, 0)));
    EXPECT_FALSE(UrfDecoder::getDimensions(urfHeader(1, 1).left(43)));
    // Bits per pixel are not its business.
    EXPECT_TRUE(UrfDecoder::getDimensions(urfHeader(4, 4, 40)));
}

TEST(UrfDecoder, RunsAndRepeats)
{
    // 00: one row; 01 FF 00 00: the next pixel twice.
    const QImage red = UrfDecoder::decode(urfDocument(2, 1, {0x00, 0x01, 0xFF, 0x00, 0x00}));
    ASSERT_FALSE(red.isNull());
    EXPECT_EQ(red.size(), QSize(2, 1));
    EXPECT_EQ(red.format(), QImage::Format_RGB888);
    EXPECT_EQ(pixel(red, 0, 0), 0xFF0000u);
    EXPECT_EQ(pixel(red, 1, 0), 0xFF0000u);

    // Repeat byte 255: one decoded row fills 256 rows.
    const QImage tall = UrfDecoder::decode(urfDocument(1, 256, {0xFF, 0x00, 0x10, 0x20, 0x30}));
    ASSERT_FALSE(tall.isNull());
    EXPECT_EQ(pixel(tall, 0, 0), 0x102030u);
    EXPECT_EQ(pixel(tall, 0, 255), 0x102030u);

    // A literal run of 128 pixels (0x81) in a row of 100 fills the row; the surplus 28
    // pixels are skipped, so the next row starts where it should.
    QList<int> raster{0x00, 0x81};
    for (int i = 0; i < 128; ++i)
        raster << i << 0x40 << 0x80;
    raster << 0x00 << 99 << 0x01 << 0x02 << 0x03;
    QByteArray doc = urfHeader(100, 2);
    for (int v : raster)
        doc.append(char(v));
    const QImage literal = UrfDecoder::decode(doc);
    ASSERT_FALSE(literal.isNull());
    EXPECT_EQ(pixel(literal, 0, 0), 0x004080u);
    EXPECT_EQ(pixel(literal, 99, 0), qRgb(99, 0x40, 0x80) & 0xFFFFFFu);
    EXPECT_EQ(pixel(literal, 50, 1), 0x010203u);
}

TEST(UrfDecoder, PixelKinds)
{
    // Grey (1 byte), grey in the first of 2 bytes, and RGB plus an ignored fourth byte.
    EXPECT_EQ(pixel(UrfDecoder::decode(urfDocument(1, 1, {0x00, 0x00, 0x7F}, 8)), 0, 0), 0x7F7F7Fu);
    EXPECT_EQ(pixel(UrfDecoder::decode(urfDocument(1, 1, {0x00, 0x00, 0x30, 0xEE}, 16)), 0, 0), 0x303030u);
    EXPECT_EQ(pixel(UrfDecoder::decode(urfDocument(1, 1, {0x00, 0x00, 0x11, 0x22, 0x33, 0x44}, 32)), 0, 0), 0x112233u);
}

TEST(UrfDecoder, WhitePagesAndEarlyEnds)
{
    log::ScopedLogCapture capture;
    // 0x80 at a row's start: an all-white row; an all-white page comes back whole.
    bool complete = false;
    const QImage white = UrfDecoder::decode(urfDocument(3, 2, {0x01, 0x80}), &complete);
    ASSERT_FALSE(white.isNull());
    EXPECT_TRUE(complete);
    EXPECT_EQ(white.size(), QSize(3, 2));
    EXPECT_EQ(pixel(white, 2, 1), 0xFFFFFFu);
    EXPECT_TRUE(capture.contains(QStringLiteral("[URF] Decoded 2 scanlines OK")));

    // The data stops after the first of four rows: the rest stays black.
    capture.clear();
    const QImage cut = UrfDecoder::decode(urfDocument(2, 4, {0x00, 0x01, 0x00, 0x00, 0xFF}), &complete);
    ASSERT_FALSE(cut.isNull());
    EXPECT_FALSE(complete);  // the job intake refuses such a page
    EXPECT_EQ(pixel(cut, 0, 0), 0x0000FFu);
    EXPECT_EQ(pixel(cut, 0, 3), 0x000000u);
    EXPECT_TRUE(capture.contains(QStringLiteral("[URF] WARNING: Only decoded 1 of 4 scanlines")));

    // A code whose pixel bytes are missing ends the row: the rest of it stays white.
    // (Row 0 is black across, so the content spans the page and nothing is cropped.)
    const QImage partial =
        UrfDecoder::decode(urfDocument(2, 2, {0x00, 0x01, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0x00, 0x10}));
    ASSERT_FALSE(partial.isNull());
    EXPECT_EQ(pixel(partial, 0, 1), 0x000000u);
    EXPECT_EQ(pixel(partial, 1, 1), 0xFFFFFFu);
}

TEST(UrfDecoder, WhiteFrameIsCroppedAndScaledKeepingItsShape)
{
    log::ScopedLogCapture capture;
    // 10 x 10 white page with a 4 x 2 block of red at (3,4)-(6,5).
    QByteArray doc = urfHeader(10, 10);
    doc.append(char(3)).append(char(0x80)); // rows 0-3 white
    for (int row = 0; row < 2; ++row) {
        doc.append(char(0));
        doc.append(char(2)).append("\xFF\xFF\xFF", 3); // 3 white pixels
        doc.append(char(3)).append("\xFF\x00\x00", 3); // 4 red pixels
        doc.append(char(0x80));
    }
    doc.append(char(3)).append(char(0x80)); // rows 6-9 white
    const QImage image = UrfDecoder::decode(doc);
    ASSERT_FALSE(image.isNull());
    // One factor for both axes: the 2:1 block stays 2:1, as wide as the page (a client's page
    // of another shape than the picture must not stretch it).
    EXPECT_EQ(image.size(), QSize(10, 5));
    EXPECT_TRUE(capture.contains(QStringLiteral("[URF] Cropping margins (3,4)-(6,5) → 4x2, scaling to 10x5")));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_EQ(pixel(image, x, y), 0xFF0000u) << x << "," << y;

    // No margin: returned as decoded.
    capture.clear();
    UrfDecoder::decode(urfSolidPage(8, 8, 1, 2, 3));
    EXPECT_FALSE(capture.contains(QStringLiteral("Cropping")));
}

TEST(UrfDecoder, JpegAtTheSameSize)
{
    const auto jpeg = UrfDecoder::decodeToJpeg(urfSolidPage(40, 60, 200, 10, 10));
    ASSERT_TRUE(jpeg);
    QBuffer buffer;
    buffer.setData(*jpeg);
    QImageReader reader(&buffer, "jpeg");
    EXPECT_EQ(reader.size(), QSize(40, 60));
    const QImage back = reader.read();
    EXPECT_NEAR(qRed(back.pixel(20, 30)), 200, 6);
}

// ---- pages from tools we did not write -------------------------------------------------

class UrfFromTools : public ::testing::Test
{
protected:
    void SetUp() override { dir = freshDir(QStringLiteral("urf")); }

    QByteArray read(const QString &path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    // A 2 x 3 inch PostScript page: red left half, blue right half, a green square.
    QString writePostScript()
    {
        const QString path = dir + QStringLiteral("/page.ps");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("%!PS\n<< /PageSize [144 216] >> setpagedevice\n"
                "1 0 0 setrgbcolor 0 0 72 216 rectfill\n"
                "0 0 1 setrgbcolor 72 0 72 216 rectfill\n"
                "0 1 0 setrgbcolor 36 72 72 72 rectfill\nshowpage\n");
        return path;
    }

    QByteArray ghostscript(const QStringList &extra)
    {
        const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
        if (gs.isEmpty())
            return {};
        const QString out = dir + QStringLiteral("/gs.urf");
        const ToolResult r = runTool(gs, QStringList{"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=appleraster", "-r100"}
                                             + extra + QStringList{"-sOutputFile=" + out, writePostScript()});
        EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
        return read(out);
    }

    QString dir;
};

TEST_F(UrfFromTools, GhostscriptPage)
{
    const QByteArray doc = ghostscript({"-dcupsColorSpace=19", "-dcupsBitsPerColor=8"});
    if (doc.isEmpty())
        GTEST_SKIP() << "Ghostscript is not installed";
    const auto dims = UrfDecoder::getDimensions(doc);
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->width, 200u);
    EXPECT_EQ(dims->height, 300u);
    EXPECT_EQ(dims->dpi, 100u);
    const QImage image = UrfDecoder::decode(doc);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(pixel(image, 10, 10), 0xFF0000u);
    EXPECT_EQ(pixel(image, 190, 290), 0x0000FFu);
    EXPECT_EQ(pixel(image, 100, 150), 0x00FF00u);
    EXPECT_EQ(pixel(image, 40, 150), 0xFF0000u);
}

TEST_F(UrfFromTools, GhostscriptOneBitPageIsRefused)
{
    const QByteArray doc = ghostscript({});
    if (doc.isEmpty())
        GTEST_SKIP() << "Ghostscript is not installed";
    ASSERT_EQ(int(quint8(doc[12])), 1);
    EXPECT_TRUE(UrfDecoder::decode(doc).isNull());
}

TEST_F(UrfFromTools, CupsfilterPhoto)
{
    const QString cupsfilter = QStandardPaths::findExecutable(QStringLiteral("cupsfilter"),
                                                              {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (cupsfilter.isEmpty())
        GTEST_SKIP() << "cupsfilter is not installed";
    // A 600 x 900 photo; a 4x6 page at 300 dpi is 1200 x 1800, so "fill" scales it 2x.
    QImage photo(600, 900, QImage::Format_RGB32);
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 600; ++x)
            photo.setPixel(x, y, qRgb(y < 450 ? x * 255 / 600 : 30, y * 255 / 900, 80));
    const QString png = dir + QStringLiteral("/photo.png");
    ASSERT_TRUE(photo.save(png));
    // The raster comes on standard output, the filters' chatter on standard error.
    QProcess p;
    p.start(cupsfilter, {"-p", sourcePath(QStringLiteral("tests/ipp/fixtures/urf-printer.ppd")), "-m", "image/urf",
                         "-o", "PageSize=4x6", "-o", "print-scaling=fill", png});
    ASSERT_TRUE(waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QByteArray doc = p.readAllStandardOutput();
    ASSERT_TRUE(doc.startsWith("UNIRAST"));
    const auto dims = UrfDecoder::getDimensions(doc);
    ASSERT_TRUE(dims);
    EXPECT_EQ(dims->width, 1200u);
    EXPECT_EQ(dims->height, 1800u);

    const QImage image = UrfDecoder::decode(doc);
    ASSERT_EQ(image.size(), QSize(1200, 1800));
    const QImage expected = photo.scaled(1200, 1800, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    qint64 total = 0;
    for (int y = 0; y < 1800; y += 7)
        for (int x = 0; x < 1200; x += 7) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    const double samples = double((1800 / 7 + 1) * (1200 / 7 + 1)) * 3;
    EXPECT_LT(total / samples, 6.0);
}

} // namespace
