// What a driver really prints. Photos go over IPP (ipptool as the capture device) to the
// station's emulated printers; the station's CUPS queue runs CUPS's own image filter
// (imagetoraster), as a photo printer's driver does, into the capture backend. The raster
// page it makes shows where the picture lies on the paper: every photo, portrait or
// landscape, normal or strip, fills its page at the printer's size.

#include "server/web_test_support.h"
#include "support/cups_capture.h"

#include <QFile>
#include <QPainter>
#include <QStandardPaths>
#include <QtEndian>

#include <gtest/gtest.h>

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

// A photo of w x h without any white: dark blue with a red top-left quarter, so a turn shows.
QByteArray photoBytes(int w, int h, const char *format)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(20, 40, 120));
    QPainter p(&image);
    p.fillRect(0, 0, w / 2, h / 2, QColor(200, 30, 30));
    p.end();
    return imageBytes(image, format);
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

TEST_F(DriverChainTest, EveryPhotoFillsItsPageAsTheDriverPrintsIt)
{
    struct Case {
        const char *what;
        const char *key;  // the emulated printer
        int w, h;
        const char *format;
    };
    const Case cases[] = {
        {"portrait photo", "w288h432-normal", 1200, 1800, "image/jpeg"},
        {"landscape photo", "w288h432-normal", 1800, 1200, "image/jpeg"},
        {"landscape PNG", "w288h432-normal", 1800, 1200, "image/png"},
        {"portrait strip", "w288h432-strip", 600, 1800, "image/jpeg"},
        {"landscape strip", "w288h432-strip", 1800, 600, "image/jpeg"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bool png = QLatin1String(c.format) == QLatin1String("image/png");
        const RasterPage page = printOverIpp(QLatin1String(c.key), QStringLiteral("photo-%1.%2").arg(n++).arg(png ? "png" : "jpg"),
                                             photoBytes(c.w, c.h, png ? "PNG" : "JPEG"), c.format);
        ASSERT_TRUE(page.valid()) << page.width << "x" << page.height << " " << page.bitsPerPixel;
        // The 4x6 paper at the driver's 300 dpi, as the driver declares it: portrait.
        EXPECT_EQ(page.width, 1200);
        EXPECT_EQ(page.height, 1800);
        // The picture reaches every edge of the page: no white band anywhere.
        int white = 0;
        for (int x = 4; x < page.width; x += 50)
            white += page.isWhite(x, 4) + page.isWhite(x, page.height - 5);
        for (int y = 4; y < page.height; y += 50)
            white += page.isWhite(4, y) + page.isWhite(page.width - 5, y);
        EXPECT_EQ(white, 0);
        EXPECT_FALSE(page.isWhite(page.width / 2, page.height / 2));
    }
}

} // namespace
