// The image steps on the way to the printer, checked by geometry: where the picture
// lands, what is cropped, what stays white.

#include "printing/image/pixel_buffer_pool.h"
#include "printing/image/print_image_codec.h"
#include "printing/image/print_image_steps.h"
#include "platform/durable_file.h"
#include "image_fixtures.h"
#include "platform/log.h"
#include "test_env.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using namespace halvex;
using namespace halvex::test;
namespace steps = halvex::printsteps;

namespace {

// Inflates the IDAT stream of a PNG and answers the filter byte of every row.
QList<int> pngRowFilters(const QByteArray &png, int rowBytes, int rows, int *zlibFlags = nullptr)
{
    QByteArray idat;
    int pos = 8;
    while (pos + 8 <= png.size()) {
        const quint32 len = (quint32(uchar(png[pos])) << 24) | (quint32(uchar(png[pos + 1])) << 16) |
                            (quint32(uchar(png[pos + 2])) << 8) | quint32(uchar(png[pos + 3]));
        const QByteArray type = png.mid(pos + 4, 4);
        if (type == "IDAT")
            idat += png.mid(pos + 8, int(len));
        pos += 12 + int(len);
    }
    if (zlibFlags && idat.size() >= 2)
        *zlibFlags = (uchar(idat[0]) << 8) | uchar(idat[1]);
    QByteArray raw(qsizetype(rowBytes + 1) * rows, 0);
    uLongf size = uLongf(raw.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(raw.data()), &size,
                         reinterpret_cast<const Bytef *>(idat.constData()), uLong(idat.size())),
              Z_OK);
    QList<int> filters;
    for (int r = 0; r < rows; ++r)
        filters.append(uchar(raw[qsizetype(r) * (rowBytes + 1)]));
    return filters;
}

} // namespace

TEST(PngEncoding, LosslessPaethRowsAtLevelSix)
{
    // An opaque picture is RGB, a translucent one RGBA; both come back pixel for pixel.
    QImage opaque = coordinates(300, 40);
    QImage translucent(37, 11, QImage::Format_ARGB32);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x)
            translucent.setPixel(x, y, qRgba(x * 7, y * 20, 99, (x * 13 + y) % 256));

    const QByteArray png = imaging::encodePng(opaque);
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(QImage::fromData(png).convertToFormat(QImage::Format_RGB32), opaque);
    int flags = 0;
    const QList<int> filters = pngRowFilters(png, 300 * 3, 40, &flags);
    EXPECT_EQ(filters, QList<int>(40, 4)) << "every row carries the Paeth filter";
    EXPECT_EQ(flags, 0x789C) << "zlib header of the default level 6";

    const QByteArray png2 = imaging::encodePng(translucent);
    EXPECT_EQ(uchar(png2[25]), 6) << "colour type RGBA";
    EXPECT_EQ(QImage::fromData(png2).convertToFormat(QImage::Format_ARGB32), translucent);

    // The variant that runs on the thread pool gives the same bytes.
    EXPECT_EQ(await(imaging::encodePngAsync(opaque)), png);
}

TEST(PngEncoding, BandsJoinIntoOneStandardZlibStream)
{
    // Large enough for several bands: each is deflated on its own and joined to the next;
    // zlib's own inflater checks the joined stream and its combined Adler-32.
    QImage picture(1500, 900, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb((x * 7 + y) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255));
    const QByteArray png = await(imaging::encodePngAsync(picture));
    int idatChunks = 0;
    for (qsizetype at = png.indexOf("IDAT"); at >= 0; at = png.indexOf("IDAT", at + 4))
        ++idatChunks;
    EXPECT_GT(idatChunks, 2) << "written in bands";
    int flags = 0;
    EXPECT_EQ(pngRowFilters(png, 1500 * 3, 900, &flags), QList<int>(900, 4));
    EXPECT_EQ(flags, 0x789C);
    EXPECT_EQ(QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32), picture);
    EXPECT_EQ(imaging::encodePng(picture), png) << "the same bytes on one thread";
}

// Every band but the last is a whole deflate stream made to go on into the next, whatever
// blocks the deflater chose (compressed, or stored for noise) and wherever in its last byte
// a band ended: the joined stream must inflate, checksum included, to the very pixels.
TEST(PngEncoding, JoinedBandsDecodeBackToTheSamePixels)
{
    auto photoLike = [](int w, int h, quint32 seed, QImage::Format format) {
        QImage image(w, h, format);
        QRandomGenerator random(seed);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int n = int(random.bounded(24));
                image.setPixel(x, y, qRgb((x / 5 + n) & 255, (y / 7 + n) & 255, ((x + y) / 9 + n) & 255));
            }
        return image;
    };
    auto noise = [](int w, int h) {
        QImage image(w, h, QImage::Format_RGB888);
        QRandomGenerator random(7);
        for (int y = 0; y < h; ++y)
            random.fillRange(reinterpret_cast<quint32 *>(image.scanLine(y)), w * 3 / 4);
        return image;
    };
    QImage translucent(1100, 700, QImage::Format_ARGB32);
    for (int y = 0; y < translucent.height(); ++y)
        for (int x = 0; x < translucent.width(); ++x)
            translucent.setPixel(x, y, qRgba(x & 255, (y * 3) & 255, (x ^ y) & 255, (x + y) % 256));
    struct Case {
        const char *what;
        QImage image;
    } cases[] = {
        {"photo-like, 24-bit rows", photoLike(2001, 1300, 1, QImage::Format_RGB888)},
        {"photo-like, 32-bit rows", photoLike(1777, 999, 2, QImage::Format_RGB32)},
        {"noise (stored blocks)", noise(1600, 1200)},
        {"flat colour", solid(3000, 1500, QColor(250, 250, 250))},
        {"with alpha", translucent},
        {"narrow and tall", photoLike(3, 400000, 3, QImage::Format_RGB888)},
    };
    for (const Case &c : cases) {
        const QImage &image = c.image;
        const QByteArray png = await(imaging::encodePngAsync(image));
        int idatChunks = 0;
        for (qsizetype at = png.indexOf("IDAT"); at >= 0; at = png.indexOf("IDAT", at + 4))
            ++idatChunks;
        EXPECT_GT(idatChunks, 2) << c.what << ": written in bands";
        int flags = 0;
        const int bpp = image.hasAlphaChannel() ? 4 : 3;
        EXPECT_EQ(pngRowFilters(png, image.width() * bpp, image.height(), &flags), QList<int>(image.height(), 4)) << c.what;
        EXPECT_EQ(flags, 0x789C) << c.what;
        const QImage back = QImage::fromData(png, "PNG");
        ASSERT_FALSE(back.isNull()) << c.what;
        if (image.hasAlphaChannel())
            EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), image.convertToFormat(QImage::Format_ARGB32)) << c.what;
        else
            EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), image.convertToFormat(QImage::Format_RGB32)) << c.what;
        EXPECT_EQ(imaging::encodePng(image), png) << c.what << ": the same bytes on one thread";
        // In one piece (as in a burst): the same pixels.
        const QByteArray whole = await(imaging::encodePngPiecesAsync(image, {}, imaging::PngBands::one)).joined();
        EXPECT_EQ(QImage::fromData(whole, "PNG").convertToFormat(back.format()), back) << c.what << ": in one piece";
    }
}

// A page filled where its PNG is deflated (each band resizing its own rows) is the PNG of the
// filled page itself, byte for byte: shrunk, enlarged, cut on either axis, one band or many.
TEST(PngEncoding, AResizedWindowInBandsIsThePngOfTheResizedPicture)
{
    const struct {
        QSize picture, page;
    } cases[] = {
        {{2000, 3000}, {1200, 1800}},  // a photo shrunk onto its page, in several bands
        {{1500, 1000}, {600, 900}},    // landscape onto a portrait page: the sides are cut
        {{300, 200}, {700, 1000}},     // enlarged
        {{40, 30}, {20, 10}},          // one band
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 on %3x%4").arg(c.picture.width()).arg(c.picture.height())
                         .arg(c.page.width()).arg(c.page.height()).toStdString());
        QImage picture(c.picture, QImage::Format_RGB888);
        QRandomGenerator random(11);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const int n = int(random.bounded(16));
                picture.setPixel(x, y, qRgb((x / 3 + n) & 255, (y / 5 + n) & 255, ((x * y) / 97 + n) & 255));
            }
        const steps::PageFill fill = steps::pageFillOf(picture.size(), c.page.width(), c.page.height());
        const QByteArray expected = imaging::encodePng(steps::fillPage(picture, c.page.width(), c.page.height()));
        const QByteArray inBands =
            await(imaging::encodeResizedPngPiecesAsync(picture, fill.resized.width(), fill.resized.height(), fill.window))
                .joined();
        EXPECT_EQ(inBands, expected);
        EXPECT_EQ(imaging::encodeResizedPng(picture, fill.resized.width(), fill.resized.height(), fill.window), expected)
            << "the same bytes on one thread";
        const QImage back = QImage::fromData(inBands, "PNG");
        EXPECT_EQ(back.size(), c.page);
    }
}

TEST(Decoding, ByContentNotByName)
{
    const QImage picture = solid(8, 6, Qt::red);
    EXPECT_EQ(imaging::decodeImage(encoded(picture, "JPEG")).size(), QSize(8, 6));
    EXPECT_EQ(imaging::decodeImage(encoded(picture, "PNG")).size(), QSize(8, 6));
    EXPECT_TRUE(imaging::decodeImage(QByteArray("not an image at all")).isNull());
    EXPECT_TRUE(imaging::decodeImage(QByteArray()).isNull());
}

TEST(Decoding, ColourJpegAsQtReadsItInTwentyFourBits)
{
    // The road reads colour JPEGs itself, straight to 24-bit rows: the pixels must be those of
    // Qt's own reader, whole or cut short; grey ones are left to Qt.
    const QImage picture = coordinates(517, 333);
    QByteArray progressive;
    {
        QBuffer buffer(&progressive);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "JPEG");
        writer.setProgressiveScanWrite(true);
        writer.setQuality(70);
        writer.write(picture);
    }
    const QByteArray plain = encoded(picture, "JPEG", 92);
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"baseline", plain},
        {"progressive", progressive},
        {"cut short", plain.left(plain.size() * 2 / 3)},
        {"grey", encoded(picture.convertToFormat(QImage::Format_Grayscale8), "JPEG")},
    };
    for (const auto &c : cases) {
        const QImage ours = imaging::decodeImage(c.bytes);
        const QImage qts = QImage::fromData(c.bytes, "JPEG");
        ASSERT_FALSE(ours.isNull()) << c.name;
        EXPECT_EQ(ours.convertToFormat(QImage::Format_RGB32), qts.convertToFormat(QImage::Format_RGB32)) << c.name;
    }
    EXPECT_EQ(imaging::decodeImage(plain).format(), QImage::Format_RGB888);
}

TEST(Decoding, AJpegFarLargerThanItsPageIsDecodedReduced)
{
    // A picture with its quarters coloured: the reduced decode is the same picture, smaller.
    QImage picture(803, 600, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 401; ++x)
            picture.setPixel(x, y, qRgb(220, 20, 20));
    const struct {
        const char *name;
        QImage image;
    } cases[] = {{"colour", picture}, {"grey", picture.convertToFormat(QImage::Format_Grayscale8)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray jpeg = encoded(c.image, "JPEG", 90);
        EXPECT_EQ(imaging::decodeImage(jpeg).size(), QSize(803, 600));
        // Each side at 1/reduction, rounded up, as libjpeg scales.
        EXPECT_EQ(imaging::decodeImage(jpeg, 2).size(), QSize(402, 300));
        EXPECT_EQ(imaging::decodeImage(jpeg, 8).size(), QSize(101, 75));
        const QImage quarter = imaging::decodeImage(jpeg, 4).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(quarter.size(), QSize(201, 150));
        EXPECT_NEAR(qGray(quarter.pixel(20, 20)), qGray(c.image.pixel(80, 80)), 6);
        EXPECT_NEAR(qGray(quarter.pixel(180, 130)), qGray(c.image.pixel(720, 520)), 6);
        // Any other reduction is a whole decode.
        EXPECT_EQ(imaging::decodeImage(jpeg, 3).size(), QSize(803, 600));
    }
    // Other formats are decoded whole whatever is asked.
    EXPECT_EQ(imaging::decodeImage(encoded(picture, "PNG"), 4).size(), QSize(803, 600));
}

TEST(Decoding, TheReductionKeepsThePageCovered)
{
    const struct {
        QSize picture, page;
        int reduction;
    } cases[] = {
        {{8000, 6000}, {1800, 1200}, 4},  // 2000x1500 still covers the page, 1000x750 would not
        {{6000, 8000}, {1200, 1800}, 4},
        {{4000, 3000}, {1800, 1200}, 2},
        {{3600, 2400}, {1800, 1200}, 2},  // exactly twice the page
        {{3599, 2400}, {1800, 1200}, 1},
        {{1200, 1800}, {1200, 1800}, 1},
        {{600, 900}, {1200, 1800}, 1},    // smaller than the page
        {{96000, 64000}, {1800, 1200}, 8}, // never beyond 1/8
        {{8000, 1000}, {1200, 1800}, 1},  // a panorama: its short side sets the reduction
        {{0, 0}, {1200, 1800}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(imaging::decodeReductionFor(c.picture, c.page), c.reduction) << c.picture.width() << "x"
                                                                                << c.picture.height();
}

TEST(FillPage, OneScaleForBothAxesAndACentredCrop)
{
    // A 4:3 picture with a centred black circle and a red top-left corner block.
    const auto picture = [](int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(qRgb(120, 180, 230));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const int d = std::min(w, h) / 2;
        p.drawEllipse(QRect((w - d) / 2, (h - d) / 2, d, d));
        p.end();
        return image;
    };
    // The dark circle's bounding box.
    const auto circle = [](const QImage &image) {
        QRect box;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) < 60)
                    box |= QRect(x, y, 1, 1);
        return box;
    };
    const struct {
        QSize picture, page;
        int diameter;  // on the page: the picture's short side / 2 times the fill scale
    } cases[] = {
        {{400, 300}, {200, 300}, 150},  // 4:3 on a 2:3 page: the sides are cut
        {{300, 400}, {200, 300}, 112},  // 3:4 on a 2:3 page: top and bottom are cut
        {{160, 90}, {300, 200}, 100},   // a panorama, enlarged
        {{300, 300}, {200, 300}, 150},
        {{200, 300}, {200, 300}, 100},  // already the page: as it is
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 on %3x%4").arg(c.picture.width()).arg(c.picture.height())
                         .arg(c.page.width()).arg(c.page.height()).toStdString());
        const QImage source = picture(c.picture.width(), c.picture.height());
        const QImage filled = steps::fillPage(source, c.page.width(), c.page.height()).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(filled.size(), c.page);
        const QRect box = circle(filled);
        EXPECT_NEAR(box.width(), c.diameter, 2);
        EXPECT_NEAR(box.height(), c.diameter, 2);
        EXPECT_NEAR(box.center().x(), c.page.width() / 2, 2);
        EXPECT_NEAR(box.center().y(), c.page.height() / 2, 2);
        // The picture reaches every edge.
        for (const QPoint at : {QPoint(0, 0), QPoint(c.page.width() - 1, c.page.height() - 1)})
            EXPECT_EQ(filled.pixel(at), qRgb(120, 180, 230));
    }
    const QImage same = picture(200, 300);
    EXPECT_EQ(steps::fillPage(same, 200, 300).constBits(), same.constBits()) << "nothing to do: the same image";
}

namespace {

// A photo-like colour picture: gradients with a little noise, so that every tap of the
// resize and every row of the Paeth filter tells.
QImage photoLike(int w, int h, quint32 seed = 5)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int n = int(random.bounded(20));
            image.setPixel(x, y, qRgb((x / 4 + n) & 255, (y / 6 + n) & 255, ((x + 2 * y) / 11 + n) & 255));
        }
    return image;
}

QString writtenFile(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QFile file(dir + QLatin1Char('/') + name);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
}

// The page as the road made it before it decoded while its PNG was made: the decoded picture,
// filled to the page, as a PNG.
QImage pageOfDecodedPicture(const QByteArray &jpeg, int reduction, QSize page)
{
    const QImage picture = imaging::decodeImage(jpeg, reduction);
    return QImage::fromData(imaging::encodePng(steps::fillPage(picture, page.width(), page.height())), "PNG")
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace

// The page's PNG made while its JPEG is decoded, band by band as the rows come, is the page the
// decoded picture fills, pixel for pixel: at every reduction, shrunk or enlarged, cut on either
// axis, already the page's size, for a file cut short (whose missing rows the decoder makes
// up, as a whole decode does) and for one whose metadata spans many of the slices the file is
// read in.
TEST(PageWhileDecoding, TheSamePageAsTheDecodedPictureFills)
{
    const QString dir = freshDir(QStringLiteral("page-while-decoding"));
    const QByteArray tall = encoded(photoLike(1600, 2200), "JPEG", 90);
    QByteArray progressive;
    {
        QBuffer buffer(&progressive);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "JPEG");
        writer.setProgressiveScanWrite(true);
        writer.write(photoLike(1000, 700, 9));
    }
    // Metadata segments of 60,000 bytes before the picture, which the decoder skips across the
    // slices it reads the file in; what they hold reads as ends of image, should it not.
    QByteArray withMetadata = tall.left(2);
    for (int i = 0; i < 4; ++i) {
        withMetadata.append("\xFF\xEF\xEA\x60", 4);  // APP15, its length 60,000 with these two bytes
        withMetadata.append(QByteArray("\xFF\xD9", 2).repeated((60000 - 2) / 2));
    }
    withMetadata.append(tall.mid(2));
    const struct {
        const char *what;
        QByteArray jpeg;
        int reduction;
        QSize page;
    } cases[] = {
        {"halved, the sides cut", tall, 2, {600, 900}},
        {"a quarter, top and bottom cut", tall, 4, {400, 500}},
        {"an eighth, each side rounded up", encoded(photoLike(2003, 1501), "JPEG", 90), 8, {200, 150}},
        {"whole, enlarged", encoded(photoLike(500, 350), "JPEG", 90), 1, {1000, 1400}},
        {"halved to the page itself", encoded(photoLike(1200, 1800), "JPEG", 90), 2, {600, 900}},
        {"cut short", tall.left(tall.size() * 2 / 3), 2, {600, 900}},
        {"after 240 KB of metadata", withMetadata, 2, {600, 900}},
        {"progressive", progressive, 1, {700, 500}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = writtenFile(dir, QStringLiteral("photo-%1.jpg").arg(n++), c.jpeg);
        const std::optional<imaging::EncodedPng> png =
            await(steps::filledPagePngOfJpegFileAsync(path, c.page.width(), c.page.height(), {}, c.reduction));
        ASSERT_TRUE(png.has_value());
        const QByteArray bytes = png->joined();
        const QImage page = QImage::fromData(bytes, "PNG").convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(page.size(), c.page);
        EXPECT_EQ(page, pageOfDecodedPicture(c.jpeg, c.reduction, c.page));
        int flags = 0;
        EXPECT_EQ(pngRowFilters(bytes, c.page.width() * 3, c.page.height(), &flags), QList<int>(c.page.height(), 4))
            << "one zlib stream of Paeth rows";
        EXPECT_EQ(flags, 0x789C);
    }
}

// What this decoder does not read whole is left to the road's ordinary decode, which reads it
// another way or names the failure: nothing is answered, and no band is left running.
TEST(PageWhileDecoding, WhatItCannotReadWholeIsLeftToTheOrdinaryDecode)
{
    const QString dir = freshDir(QStringLiteral("page-while-decoding-not"));
    const QByteArray colour = encoded(photoLike(900, 1300), "JPEG", 90);
    // Every row decodes, then a second start of image where the end should be: the decoder
    // fails at its very end, once every band has started.
    QByteArray secondStart = colour;
    secondStart.chop(2);
    secondStart.append("\xFF\xD8\xFF\xD9", 4);
    // A header that claims more pixels than the road decodes (10000 x 7000).
    QByteArray huge = encoded(photoLike(64, 48), "JPEG", 90);
    const qsizetype sof = huge.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    huge[sof + 5] = char(7000 >> 8), huge[sof + 6] = char(7000 & 255);
    huge[sof + 7] = char(10000 >> 8), huge[sof + 8] = char(10000 & 255);
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"grey", encoded(photoLike(900, 1300).convertToFormat(QImage::Format_Grayscale8), "JPEG")},
        {"a PNG named .jpg", encoded(photoLike(90, 130), "PNG")},
        {"no picture at all", QByteArray("definitely not an image")},
        {"above the pixel cap", huge},
        {"broken at its end", secondStart},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = writtenFile(dir, QStringLiteral("photo-%1.jpg").arg(n++), c.bytes);
        EXPECT_FALSE(await(steps::filledPagePngOfJpegFileAsync(path, 450, 650, {}, 2)).has_value());
    }
    const QString missing = dir + QStringLiteral("/missing.jpg");
    EXPECT_THROW(await(steps::filledPagePngOfJpegFileAsync(missing, 300, 450, {}, 2)), std::runtime_error);
}

// A band starts only once its rows are decoded and the decoder never waits for a band: on a
// pool of one thread, photos decoding at once all make their pages.
TEST(PageWhileDecoding, OnePoolThreadMakesEveryPage)
{
    struct OneThread {
        int before = QThreadPool::globalInstance()->maxThreadCount();
        OneThread() { QThreadPool::globalInstance()->setMaxThreadCount(1); }
        ~OneThread() { QThreadPool::globalInstance()->setMaxThreadCount(before); }
    } oneThread;
    const QString dir = freshDir(QStringLiteral("page-while-decoding-one-thread"));
    const QByteArray jpeg = encoded(photoLike(1200, 1700), "JPEG", 90);
    const QImage expected = pageOfDecodedPicture(jpeg, 2, {500, 800});
    std::vector<QCoro::Task<std::optional<imaging::EncodedPng>>> running;
    for (int i = 0; i < 3; ++i) {
        const QString path = writtenFile(dir, QStringLiteral("p%1.jpg").arg(i), jpeg);
        running.push_back(steps::filledPagePngOfJpegFileAsync(path, 500, 800, {}, 2));
    }
    for (auto &task : running) {
        const std::optional<imaging::EncodedPng> png = await(std::move(task));
        ASSERT_TRUE(png.has_value());
        EXPECT_EQ(QImage::fromData(png->joined(), "PNG").convertToFormat(QImage::Format_RGB32), expected);
    }
}

TEST(PixelBuffers, AReusedBufferCarriesNothingOfTheLastPhoto)
{
    // While a photo is on the road, the buffers its images let go serve the next image of
    // about that size. Each step's result on a second photo must be what it is on fresh memory:
    // every pixel written, white borders included.
    log::ScopedLogCapture quiet;
    const QByteArray first = encoded(solid(900, 700, QColor(10, 200, 30)), "JPEG", 90);
    const QByteArray second = encoded(framed(900, 700, 25), "JPEG", 90);
    const std::function<QImage(const QImage &)> roads[] = {
        [](const QImage &photo) { return photo; },
        [](const QImage &photo) { return steps::rotate90(photo); },
        [](const QImage &photo) { return steps::doubleThenCenterCrop(photo, true, 0.9); },
        [](const QImage &photo) { return steps::doubleThenCenterCrop(photo, false, 1.7); },
        [](const QImage &photo) { return steps::applyBleed(photo, 101.6, 152.4, 2, 2, 1, -1, nullptr); },
        [](const QImage &photo) { return steps::applyBleed(photo, 101.6, 152.4, -4, -3, 2, 1, nullptr); },
        [](const QImage &photo) { return *steps::applySimpleAdjustment(photo, -30, 12, -7, nullptr); },
        [](const QImage &photo) { return *steps::applySimpleAdjustment(photo, 15, -40, 9, nullptr); },
    };
    int index = 0;
    for (const auto &road : roads) {
        SCOPED_TRACE(index++);
        imaging::releasePooledBuffers();
        const QByteArray fresh = imaging::encodePng(road(imaging::decodeImage(second)));
        imaging::KeepPixelBuffers keep;
        (void)imaging::encodePng(road(imaging::decodeImage(first)));
        const qint64 reusedBefore = imaging::pooledBufferStats().reused;
        const QByteArray reused = await(imaging::encodePngAsync(road(imaging::decodeImage(second))));
        EXPECT_GT(imaging::pooledBufferStats().reused, reusedBefore) << "the second photo had the first one's buffers";
        EXPECT_EQ(reused, fresh);
    }
    imaging::releasePooledBuffers();
    EXPECT_EQ(imaging::pooledBufferStats().buffers, 0);
}

TEST(BicubicResize, KeepsFlatAreasAndHitsTheSize)
{
    const QImage flat = solid(120, 90, QColor(10, 200, 30));
    for (const QSize target : {QSize(125, 94), QSize(60, 45), QSize(121, 30), QSize(1, 1)}) {
        const QImage out = imaging::resizeBicubic(flat, target.width(), target.height());
        ASSERT_EQ(out.size(), target);
        for (int y = 0; y < out.height(); ++y)
            for (int x = 0; x < out.width(); ++x)
                ASSERT_EQ(out.pixel(x, y), qRgb(10, 200, 30)) << x << "," << y;
    }
    const QImage picture = coordinates(200, 120);
    EXPECT_EQ(await(imaging::resizeBicubicAsync(picture, 311, 77)), imaging::resizeBicubic(picture, 311, 77));
    EXPECT_TRUE(imaging::resizeBicubic(picture, 0, 10).isNull());
}

TEST(BicubicResize, BandsOnThePoolMakeTheSamePixels)
{
    // Pages large enough to be cut into bands of rows come out of the pool exactly as one
    // resize on one thread makes them, with or without a window, in each working format.
    QImage translucent = coordinates(900, 1300).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < translucent.height(); y += 3)
        for (int x = 0; x < translucent.width(); ++x)
            translucent.setPixel(x, y, qRgba(x % 256, 40, 200, (x + y) % 256));
    const struct {
        QImage picture;
        QSize full;
        QRect window;
    } cases[] = {
        {coordinates(1500, 2000).convertToFormat(QImage::Format_RGB888), {1350, 1800}, {75, 0, 1200, 1800}},
        {coordinates(900, 1300), {1200, 1800}, {0, 0, 1200, 1800}},
        {coordinates(2000, 700).convertToFormat(QImage::Format_RGB888), {1003, 1601}, {1, 9, 1000, 1590}},
        {translucent, {700, 1000}, {50, 40, 600, 900}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.picture.format());
        const QImage banded = await(imaging::resizeBicubicAsync(c.picture, c.full.width(), c.full.height(), c.window));
        const QImage whole = imaging::resizeBicubic(c.picture, c.full.width(), c.full.height(), c.window);
        ASSERT_EQ(banded.size(), c.window.size());
        EXPECT_EQ(banded.format(), whole.format());
        EXPECT_TRUE(banded == whole);
    }
    // The fill of a page goes the same way.
    const QImage photo = coordinates(1500, 2000).convertToFormat(QImage::Format_RGB888);
    EXPECT_TRUE(await(steps::fillPageAsync(photo, 1200, 1800)) == steps::fillPage(photo, 1200, 1800));
    EXPECT_THROW(await(steps::fillPageAsync(QImage(), 1200, 1800)), std::runtime_error);
    EXPECT_THROW(await(imaging::resizeBicubicAsync(photo, 100, 100, QRect(50, 50, 100, 100))), std::runtime_error);
}

// 24-bit rows are resized four taps at a time where the processor can, 32-bit rows byte by
// byte: both give every channel the very same value, shrinking or enlarging, at the edges too.
TEST(BicubicResize, TwentyFourBitRowsAsThirtyTwoBitOnes)
{
    QImage picture(997, 311, QImage::Format_RGB888);
    QRandomGenerator random(5);
    for (int y = 0; y < picture.height(); ++y)
        random.fillRange(reinterpret_cast<quint32 *>(picture.scanLine(y)), picture.width() * 3 / 4);
    const QImage wide = picture.convertToFormat(QImage::Format_RGB32);
    const struct {
        QSize size;
        QRect window;
    } cases[] = {
        {{598, 187}, {0, 0, 598, 187}},    // shrunk by 0.6
        {{230, 311}, {0, 0, 230, 311}},    // shrunk a lot, one axis only
        {{1500, 468}, {0, 0, 1500, 468}},  // enlarged
        {{1201, 375}, {7, 3, 1100, 300}},  // a window of it
        {{9, 5}, {0, 0, 9, 5}},
    };
    for (const auto &c : cases) {
        const QImage narrow = imaging::resizeBicubic(picture, c.size.width(), c.size.height(), c.window);
        ASSERT_EQ(narrow.format(), QImage::Format_RGB888);
        EXPECT_EQ(narrow.convertToFormat(QImage::Format_RGB32),
                  imaging::resizeBicubic(wide, c.size.width(), c.size.height(), c.window))
            << c.size.width() << "x" << c.size.height();
    }
}

TEST(RotateImage90, TurnsClockwise)
{
    // 3x2 source: the top row of the result is the first column read bottom to top.
    QImage source(3, 2, QImage::Format_RGB32);
    const QRgb a = qRgb(1, 0, 0), b = qRgb(2, 0, 0), c = qRgb(3, 0, 0);
    const QRgb d = qRgb(4, 0, 0), e = qRgb(5, 0, 0), f = qRgb(6, 0, 0);
    source.setPixel(0, 0, a), source.setPixel(1, 0, b), source.setPixel(2, 0, c);
    source.setPixel(0, 1, d), source.setPixel(1, 1, e), source.setPixel(2, 1, f);

    const QImage turned = decoded(await(steps::rotateImage90(encoded(source, "PNG"))));
    ASSERT_EQ(turned.size(), QSize(2, 3));
    EXPECT_EQ(turned.pixel(0, 0), d);
    EXPECT_EQ(turned.pixel(1, 0), a);
    EXPECT_EQ(turned.pixel(0, 1), e);
    EXPECT_EQ(turned.pixel(1, 1), b);
    EXPECT_EQ(turned.pixel(0, 2), f);
    EXPECT_EQ(turned.pixel(1, 2), c);
}

TEST(DoubleThenCenterCrop, LayoutAndCrop)
{
    const QImage strip = coordinates(1800, 600);
    const QByteArray bytes = encoded(strip, "PNG");

    // One above the other, aspect already right: no crop, both copies whole.
    const QImage tall = decoded(await(steps::doubleThenCenterCrop(bytes, true, 1.5)));
    ASSERT_EQ(tall.size(), QSize(1800, 1200));
    EXPECT_EQ(tall.copy(0, 0, 1800, 600), strip);
    EXPECT_EQ(tall.copy(0, 600, 1800, 600), strip);

    // Square target: a centred 1200x1200 window, left edge at 300.
    const QImage square = decoded(await(steps::doubleThenCenterCrop(bytes, true, 1.0)));
    ASSERT_EQ(square.size(), QSize(1200, 1200));
    EXPECT_EQ(square.pixel(0, 0), strip.pixel(300, 0));
    EXPECT_EQ(square.pixel(1199, 1199), strip.pixel(1499, 599));

    // Side by side: a 600x1800 strip on a 4x6 portrait page needs no crop.
    const QImage portrait = coordinates(600, 1800);
    const QImage sheet =
        decoded(await(steps::doubleThenCenterCrop(encoded(portrait, "PNG"), false, 101.6 / 152.4)));
    ASSERT_EQ(sheet.size(), QSize(1200, 1800));
    EXPECT_EQ(sheet.copy(0, 0, 600, 1800), portrait);
    EXPECT_EQ(sheet.copy(600, 0, 600, 1800), portrait);

    // Too tall a canvas is cropped in height, centred.
    const QImage wide = steps::doubleThenCenterCrop(coordinates(100, 100), false, 4.0);
    ASSERT_EQ(wide.size(), QSize(200, 50));
    EXPECT_EQ(wide.pixel(0, 0), qRgb(0, 25, 0));

    EXPECT_THROW(steps::doubleThenCenterCrop(strip, true, 0.0), std::runtime_error);
}

TEST(DoubleThenCenterCrop, TransparentAreasPrintWhite)
{
    // A strip with a clear band and a half-transparent red band: on paper, white and pink.
    QImage strip(600, 1800, QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    for (int y = 900; y < 1800; ++y)
        for (int x = 0; x < 600; ++x)
            strip.setPixel(x, y, qRgba(255, 0, 0, 128));
    const QImage sheet =
        decoded(await(steps::doubleThenCenterCrop(encoded(strip, "PNG"), false, 101.6 / 152.4)));
    ASSERT_EQ(sheet.size(), QSize(1200, 1800));
    for (const int x : {10, 900}) {
        EXPECT_EQ(qAlpha(sheet.pixel(x, 100)), 255);
        EXPECT_EQ(sheet.pixel(x, 100) & 0xFFFFFF, 0xFFFFFFu) << x;
        const QRgb pink = sheet.pixel(x, 1500);
        EXPECT_EQ(qRed(pink), 255) << x;
        EXPECT_NEAR(qGreen(pink), 127, 1) << x;
        EXPECT_NEAR(qBlue(pink), 127, 1) << x;
    }
}

TEST(ApplyBleed, EnlargesAroundTheCentre)
{
    // A 2 mm bleed on 4x6: s = sx (about 1.0394), resized to 1247x1871, crop at (24,36).
    log::ScopedLogCapture capture;
    const QImage page = framed(1200, 1800, 100);
    const QImage out = decoded(await(steps::applyBleed(encoded(page, "PNG"), 101.6, 152.4, 2, 2, 0, 0)));
    ASSERT_EQ(out.size(), QSize(1200, 1800));
    EXPECT_TRUE(capture.contains(QStringLiteral("  Bleed UP: scale=1.03937007874015")));
    EXPECT_TRUE(capture.contains(QStringLiteral("centerCrop=(24,36) offset=(0,0) -> crop=(24,36)")));
    // The frame's inner edge moves from 100 to about 100 * 1.0394 - 24 = 80.
    int inner = -1;
    for (int x = 0; x < 400; ++x) {
        if (!isDark(out.pixel(x, 900))) {
            inner = x;
            break;
        }
    }
    EXPECT_NEAR(inner, 80, 2);
}

TEST(ApplyBleed, OffsetsMoveThePictureWithinTheMargin)
{
    log::ScopedLogCapture capture;
    QImage page = solid(1200, 1800, QColor(128, 128, 128));
    for (int y = 0; y < 1800; ++y)
        page.setPixel(600, y, qRgb(0, 0, 0));  // one dark column in the middle
    const QByteArray bytes = encoded(page, "PNG");
    auto darkColumn = [&](double offsetMm) {
        const QImage out = decoded(await(steps::applyBleed(bytes, 101.6, 152.4, 2, 2, offsetMm, 0)));
        int best = -1, darkest = 256;
        for (int x = 500; x < 700; ++x) {
            if (qRed(out.pixel(x, 900)) < darkest)
                darkest = qRed(out.pixel(x, 900)), best = x;
        }
        return best;
    };
    const int centred = darkColumn(0);
    EXPECT_NEAR(centred, 600, 1);
    // 1 mm = round(11.81) = 12 px to the right.
    EXPECT_EQ(darkColumn(1.0) - centred, 12);
    // 10 mm would be 118 px; the margin allows only 24.
    EXPECT_EQ(darkColumn(10.0) - centred, 24);
    EXPECT_TRUE(capture.contains(QStringLiteral("offset=(24,0) -> crop=(0,36)")));
    // To the left the resized picture has only 1247 - 1200 - 24 = 23 px to spare: the window
    // stays inside the picture and keeps the page size.
    EXPECT_EQ(darkColumn(-10.0) - centred, -23);
}

TEST(ApplyBleed, NegativeBleedLeavesAWhiteBorder)
{
    log::ScopedLogCapture capture;
    const QImage page = solid(1200, 1800, QColor(200, 0, 0));
    const QImage out = decoded(await(steps::applyBleed(encoded(page, "PNG"), 101.6, 152.4, -2, -2, 0, 0)));
    ASSERT_EQ(out.size(), QSize(1200, 1800));
    // s = 97.6 / 101.6: 1153x1729 drawn at (24, 36) on white.
    EXPECT_TRUE(capture.contains(QStringLiteral("center=(24,36) offset=(0,0) -> pos=(24,36)")));
    EXPECT_TRUE(isWhite(out.pixel(23, 900)));
    EXPECT_FALSE(isWhite(out.pixel(25, 900)));
    EXPECT_TRUE(isWhite(out.pixel(600, 35)));
    EXPECT_FALSE(isWhite(out.pixel(600, 37)));
    EXPECT_TRUE(isWhite(out.pixel(24 + 1153, 900)));
    EXPECT_FALSE(isWhite(out.pixel(24 + 1151, 900)));
    EXPECT_TRUE(isWhite(out.pixel(600, 36 + 1729)));
}

TEST(ApplySimpleAdjustment, ScaleAndOffsetsInPixels)
{
    log::ScopedLogCapture capture;
    // Grown by 10 on each side and moved by (5, -3): 1220x1820 drawn at (-5, -13).
    const QImage page = framed(1200, 1800, 20);
    const QImage grown = decoded(await(steps::applySimpleAdjustment(encoded(page, "PNG"), 10, 5, -3)));
    ASSERT_EQ(grown.size(), QSize(1200, 1800));
    EXPECT_TRUE(capture.contains(
        QStringLiteral("  Simple adjustment: scale=10 offset=(5,-3) -> pos=(-5,-13) scaled=1220x1820 canvas=1200x1800")));
    // The left frame (20 px, now about 20.3) starts at -5 and ends near 15.
    EXPECT_TRUE(isDark(grown.pixel(12, 900)));
    EXPECT_FALSE(isDark(grown.pixel(18, 900)));
    EXPECT_TRUE(isDark(grown.pixel(900, 5)));
    EXPECT_FALSE(isDark(grown.pixel(900, 10)));
    EXPECT_TRUE(isDark(grown.pixel(1197, 900)));

    // Shrunk by 10 on each side and moved by (5, -3): 1180x1780 at (15, 7) on white.
    const QImage red = solid(1200, 1800, QColor(200, 0, 0));
    const QImage shrunk = decoded(await(steps::applySimpleAdjustment(encoded(red, "PNG"), -10, 5, -3)));
    EXPECT_TRUE(isWhite(shrunk.pixel(14, 900)));
    EXPECT_EQ(shrunk.pixel(15, 900), qRgb(200, 0, 0));
    EXPECT_EQ(shrunk.pixel(1194, 900), qRgb(200, 0, 0));
    EXPECT_TRUE(isWhite(shrunk.pixel(1195, 900)));
    EXPECT_TRUE(isWhite(shrunk.pixel(600, 6)));
    EXPECT_EQ(shrunk.pixel(600, 7), qRgb(200, 0, 0));
    EXPECT_TRUE(isWhite(shrunk.pixel(600, 1787)));

    // Too negative: the very same bytes come back.
    const QByteArray jpeg = encoded(red, "JPEG", 90);
    EXPECT_EQ(await(steps::applySimpleAdjustment(jpeg, -700, 0, 0)), jpeg);
    EXPECT_TRUE(capture.contains(QStringLiteral("  Simple adjustment: scale too negative, returning original")));
}

TEST(ConvertToPng, SamePictureAsPng)
{
    const QImage picture = solid(64, 48, QColor(0, 0, 255));
    const QByteArray png = await(steps::convertToPng(encoded(picture, "JPEG", 95)));
    ASSERT_TRUE(png.startsWith("\x89PNG"));
    const QImage back = decoded(png);
    EXPECT_EQ(back.size(), QSize(64, 48));
    EXPECT_LT(qAbs(qBlue(back.pixel(30, 30)) - 255), 4);
}

TEST(ImageSteps, UndecodableInputNamesTheStep)
{
    const QByteArray garbage("definitely not an image");
    const std::vector<std::pair<std::function<QCoro::Task<QByteArray>()>, std::string>> cases = {
        {[&] { return steps::rotateImage90(garbage); }, "Failed to decode source image for rotation"},
        {[&] { return steps::doubleThenCenterCrop(garbage, true, 1.5); }, "Failed to decode source image"},
        {[&] { return steps::applyBleed(garbage, 101.6, 152.4, 1, 1, 0, 0); },
         "Failed to decode source image for bleed"},
        {[&] { return steps::applySimpleAdjustment(garbage, 3, 0, 0); },
         "Failed to decode source image for adjustment"},
        {[&] { return steps::convertToPng(garbage); }, "Failed to decode source image for PNG conversion"},
    };
    for (const auto &[run, message] : cases) {
        try {
            await(run());
            ADD_FAILURE() << "no error for " << message;
        } catch (const steps::DecodeError &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(ImageFiles, IntermediateFilesNeverReplaceAnything)
{
    const QString dir = freshDir(QStringLiteral("intermediate"));
    // A photo that happens to carry the name an intermediate file would get.
    QFile photo(dir + QStringLiteral("/print-a.png"));
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    photo.write("the guest's own picture");
    photo.close();
    // And a dangling link under the next name a naive writer would follow.
    ASSERT_TRUE(QFile::link(dir + QStringLiteral("/nowhere/target"), dir + QStringLiteral("/adjusted-a.png")));

    const QString first = steps::writeNewImageFile(dir, QStringLiteral("print-"), QStringLiteral("a"), "one");
    const QString second = steps::writeNewImageFile(dir, QStringLiteral("print-"), QStringLiteral("a"), "two");
    const QString third = steps::writeNewImageFile(dir, QStringLiteral("adjusted-"), QStringLiteral("a"), "three");
    EXPECT_NE(first, photo.fileName());
    EXPECT_NE(first, second);
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith(QStringLiteral("print-a-")));
    EXPECT_TRUE(first.endsWith(QStringLiteral(".png")));
    EXPECT_NE(QFileInfo(third).fileName(), QStringLiteral("adjusted-a.png"));
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/nowhere/target")));

    ASSERT_TRUE(photo.open(QIODevice::ReadOnly));
    EXPECT_EQ(photo.readAll(), QByteArray("the guest's own picture"));
    QFile f(second);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("two"));

    // The plain name is used when it is free.
    EXPECT_EQ(QFileInfo(steps::writeNewImageFile(dir, QStringLiteral("bleed-"), QStringLiteral("a"), "x")).fileName(),
              QStringLiteral("bleed-a.png"));
}

TEST(ImageFiles, WriteFileInPlace)
{
    const QString dir = freshDir(QStringLiteral("flush"));
    const QString path = dir + QStringLiteral("/out.png");
    writeFileInPlace(path, "a longer first content");
    writeFileInPlace(path, "short");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("short"));
    EXPECT_THROW(writeFileInPlace(dir + QStringLiteral("/missing/out.png"), "x"), std::runtime_error);
}
