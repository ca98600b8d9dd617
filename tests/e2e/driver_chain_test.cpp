// What a driver really prints. Photos go over IPP (ipptool as the capture device) to the
// station's emulated printers; the station's CUPS queue runs CUPS's own image filter
// (imagetoraster), as a photo printer's driver does, into the capture backend. The raster
// page it makes shows where the picture lies on the paper: every photo, of whatever shape,
// portrait or landscape, normal or strip, fills its whole page at the printer's size, undistorted.

#include "server/web_test_support.h"
#include "support/cups_capture.h"

#include <QFile>
#include <QPainter>
#include <QStandardPaths>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

const QString rasterQueue = QStringLiteral("halvex_raster");

// One page of a CUPS raster stream ("RaS3" or "3SaR", then a 1796-byte header).
struct RasterPage {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int bytesPerLine = 0;
    QByteArray rows;

    [[nodiscard]] bool valid() const { return width > 0 && height > 0 && bitsPerPixel == 24; }
    [[nodiscard]] QRgb pixel(int x, int y) const
    {
        const auto *p = reinterpret_cast<const uchar *>(rows.constData()) + qsizetype(y) * bytesPerLine + x * 3;
        return qRgb(p[0], p[1], p[2]);
    }
    [[nodiscard]] bool isWhite(int x, int y) const { return qGray(pixel(x, y)) > 245; }
};

RasterPage firstRasterPage(const QByteArray &data)
{
    RasterPage page;
    constexpr int header = 1796;
    if (data.size() < 4 + header)
        return page;
    const bool little = data.startsWith("3SaR");
    if (!little && !data.startsWith("RaS3"))
        return page;
    const auto word = [&](int offset) {
        const auto *p = reinterpret_cast<const uchar *>(data.constData()) + 4 + offset;
        return int(little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p));
    };
    page.width = word(372);
    page.height = word(376);
    page.bitsPerPixel = word(388);
    page.bytesPerLine = word(392);
    page.rows = data.mid(4 + header, qsizetype(page.bytesPerLine) * page.height);
    if (page.rows.size() < qsizetype(page.bytesPerLine) * page.height)
        page.height = 0;
    return page;
}

// A photo of w x h without any white: light blue with a black circle in its centre whose
// diameter is 2/5 of the photo's short side, so the print shows its scale and any distortion.
int circleDiameter(int w, int h)
{
    return std::min(w, h) * 2 / 5;
}

QByteArray circlePhoto(int w, int h, const char *format)
{
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(QColor(120, 180, 230));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    const int d = circleDiameter(w, h);
    p.drawEllipse(QRect((w - d) / 2, (h - d) / 2, d, d));
    p.end();
    return imageBytes(image, format);
}

// The dark shapes of a page, each as its bounding box, and whether it touches the page's edge
// (a circle the crop cut into).
struct Shape {
    QRect box;
    bool cut = false;
};

std::vector<Shape> darkShapes(const RasterPage &page)
{
    const int w = page.width;
    const int h = page.height;
    std::vector<uchar> dark(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            dark[size_t(y) * size_t(w) + size_t(x)] = qGray(page.pixel(x, y)) < 60;
    std::vector<Shape> shapes;
    std::vector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (!dark[size_t(start)])
            continue;
        Shape shape;
        qint64 area = 0;
        dark[size_t(start)] = 0;
        stack.push_back(start);
        while (!stack.empty()) {
            const int at = stack.back();
            stack.pop_back();
            const int x = at % w;
            const int y = at / w;
            ++area;
            shape.box |= QRect(x, y, 1, 1);
            shape.cut = shape.cut || x == 0 || y == 0 || x == w - 1 || y == h - 1;
            const int next[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto &n : next) {
                if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h)
                    continue;
                const int i = n[1] * w + n[0];
                if (dark[size_t(i)]) {
                    dark[size_t(i)] = 0;
                    stack.push_back(i);
                }
            }
        }
        if (area > 400)  // specks of resampling are not shapes
            shapes.push_back(shape);
    }
    return shapes;
}

class DriverChainTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!underCupsFixture())
            return;
        installStubAdvertiser(QStringLiteral("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n"));
        files = new QString(freshDir(QStringLiteral("driver-chain")));
        // The fixture's photo printer, with CUPS's image filter as its driver.
        QFile source(qEnvironmentVariable("HALVEX_CUPS_PPD_DIR") + QStringLiteral("/halvex-photo.ppd"));
        if (!source.open(QIODevice::ReadOnly))
            return;
        QByteArray ppd = source.readAll();
        ppd.replace(QByteArray("*cupsFilter2: \"image/png image/png 0 -\""),
                    QByteArray("*cupsFilter2: \"image/png application/vnd.cups-raster 100 imagetoraster\"\n"
                               "*cupsFilter2: \"image/jpeg application/vnd.cups-raster 100 imagetoraster\""));
        const QString ppdPath = *files + QStringLiteral("/raster.ppd");
        QFile out(ppdPath);
        if (!out.open(QIODevice::WriteOnly))
            return;
        out.write(ppd);
        out.close();
        if (runCupsTool(QStringLiteral("lpadmin"), {"-p", rasterQueue, "-E", "-v",
                                                    QStringLiteral("capture:") + captureDir(rasterQueue), "-P", ppdPath})
            != 0)
            return;

        station = new Station(QStringLiteral("driver-chain"));
        if (!station->select(rasterQueue))
            return;
        WebServerController &web = station->makeWeb();
        await(web.start());
        port = web.port.get();
        ready = web.isRunning.get() && waitUntil([] {
            return printerAttributes(port, QStringLiteral("/ipp/print/w288h432-strip")).contains("w288h432-strip");
        }, 60s);
    }

    static void TearDownTestSuite()
    {
        delete station;
        station = nullptr;
        delete files;
        files = nullptr;
    }

    void SetUp() override
    {
        if (!underCupsFixture())
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
        ASSERT_TRUE(ready) << "the station did not serve its emulated printers";
    }

    // Prints the file over IPP to the emulated printer of that key; answers the raster page
    // CUPS's filter made of it.
    static RasterPage printOverIpp(const QString &key, const QString &name, const QByteArray &bytes, const char *format)
    {
        const QString file = *files + QLatin1Char('/') + name;
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        const QString test = *files + QStringLiteral("/print.test");
        QFile t(test);
        EXPECT_TRUE(t.open(QIODevice::WriteOnly));
        t.write(QStringLiteral("{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                               " ATTR charset attributes-charset utf-8\n"
                               " ATTR naturalLanguage attributes-natural-language en\n"
                               " ATTR uri printer-uri $uri\n ATTR name requesting-user-name guest\n"
                               " ATTR mimeMediaType document-format %1\n FILE $filename\n STATUS successful-ok\n}\n")
                    .arg(QLatin1String(format))
                    .toUtf8());
        t.close();
        const size_t before = capturedJobs(rasterQueue).size();
        const ToolResult ipp = runTool(QStandardPaths::findExecutable(QStringLiteral("ipptool")),
                                       {"-tv", "-T", "60", "-f", file,
                                        QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(port).arg(key), test});
        EXPECT_TRUE(ipp.output.contains(QStringLiteral("status-code = successful-ok"))) << ipp.output.toStdString();
        const std::vector<CapturedJob> jobs = waitForCapturedJobs(rasterQueue, before + 1, 90s);
        if (jobs.size() <= before) {
            ADD_FAILURE() << "nothing reached the printer";
            return {};
        }
        const CapturedJob &job = jobs.back();
        // (The backend is told the document's own type; what it receives is the filter's raster.)
        EXPECT_FALSE(job.options.contains(QStringLiteral("orientation-requested")));
        return firstRasterPage(job.data());
    }

    static Station *station;
    static QString *files;
    static quint16 port;
    static bool ready;
};

Station *DriverChainTest::station = nullptr;
QString *DriverChainTest::files = nullptr;
quint16 DriverChainTest::port = 0;
bool DriverChainTest::ready = false;

TEST_F(DriverChainTest, EveryPhotoFillsItsWholePageUndistorted)
{
    struct Case {
        const char *what;
        bool strip;  // to the strip printer, else the normal one
        int w, h;
        const char *format;
    };
    const Case cases[] = {
        {"4:3 landscape 12 MP", false, 4000, 3000, "image/jpeg"},
        {"4:3 portrait 12 MP", false, 3000, 4000, "image/jpeg"},
        {"3:2 landscape 12 MP", false, 4200, 2800, "image/jpeg"},
        {"3:2 portrait 12 MP", false, 2800, 4200, "image/jpeg"},
        {"16:9 landscape 12 MP", false, 4608, 2592, "image/jpeg"},
        {"16:9 portrait 12 MP", false, 2592, 4608, "image/jpeg"},
        {"1:1 12 MP", false, 3464, 3464, "image/jpeg"},
        {"4:3 landscape strip 12 MP", true, 4000, 3000, "image/jpeg"},
        {"4:3 portrait strip 12 MP", true, 3000, 4000, "image/jpeg"},
        {"3:2 landscape strip 12 MP", true, 4200, 2800, "image/jpeg"},
        {"3:2 portrait strip 12 MP", true, 2800, 4200, "image/jpeg"},
        {"16:9 landscape strip 12 MP", true, 4608, 2592, "image/jpeg"},
        {"16:9 portrait strip 12 MP", true, 2592, 4608, "image/jpeg"},
        {"1:1 strip 12 MP", true, 3464, 3464, "image/jpeg"},
        {"4:3 landscape 48 MP", false, 8000, 6000, "image/jpeg"},
        {"3:2 portrait strip 48 MP", true, 5600, 8400, "image/jpeg"},
        // The page's own shapes, and a PNG.
        {"page-sized portrait", false, 1200, 1800, "image/jpeg"},
        {"page-sized landscape PNG", false, 1800, 1200, "image/png"},
        {"portrait strip", true, 600, 1800, "image/jpeg"},
        {"landscape strip", true, 1800, 600, "image/jpeg"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool png = QLatin1String(c.format) == QLatin1String("image/png");
        const QString key = c.strip ? QStringLiteral("w288h432-strip") : QStringLiteral("w288h432-normal");
        const RasterPage page = printOverIpp(key, QStringLiteral("photo-%1.%2").arg(n++).arg(png ? "png" : "jpg"),
                                             circlePhoto(c.w, c.h, png ? "PNG" : "JPEG"), c.format);
        ASSERT_TRUE(page.valid()) << page.width << "x" << page.height << " " << page.bitsPerPixel;
        // The whole 4x6 page at the driver's 300 dpi, as the driver declares it: portrait.
        EXPECT_EQ(page.width, 1200);
        EXPECT_EQ(page.height, 1800);
        // The picture reaches every edge of the page: no white band anywhere.
        int white = 0;
        for (int x = 0; x < page.width; x += 25)
            white += page.isWhite(x, 0) + page.isWhite(x, page.height - 1);
        for (int y = 0; y < page.height; y += 25)
            white += page.isWhite(0, y) + page.isWhite(page.width - 1, y);
        EXPECT_EQ(white, 0);

        // Every circle the crop left whole is round: one scale for both axes.
        const std::vector<Shape> shapes = darkShapes(page);
        int whole = 0;
        for (const Shape &shape : shapes) {
            if (shape.cut)
                continue;
            ++whole;
            EXPECT_NEAR(double(shape.box.width()) / shape.box.height(), 1.0, 0.01)
                << shape.box.width() << "x" << shape.box.height();
        }
        EXPECT_GE(whole, 1);
        if (c.strip)
            continue;
        // One photo on the page, centred and filling it: the photo lies as the page (turned
        // when it is landscape) and is scaled until it covers the page.
        ASSERT_EQ(shapes.size(), 1u);
        const double across = c.w > c.h ? c.h : c.w;
        const double along = c.w > c.h ? c.w : c.h;
        const double scale = std::max(1200.0 / across, 1800.0 / along);
        const double diameter = circleDiameter(c.w, c.h) * scale;
        EXPECT_NEAR(shapes[0].box.width(), diameter, diameter * 0.01 + 2);
        EXPECT_NEAR(shapes[0].box.center().x(), 600, 4);
        EXPECT_NEAR(shapes[0].box.center().y(), 900, 4);
    }
}

} // namespace
