// The road of a network print job, end to end with real components only: a client's CUPS
// (standing in for a capture device's system) prints over IPP to the emulated printers of
// the station, whose print pipeline hands the photo to the station's CUPS; its capture
// backend shows what would reach the printer. Both CUPS servers are private (two-cupsd).
//
// The station is the real `halvex` program when HALVEX_E2E_STATION=binary, otherwise the same
// controllers built in this process. Either way it starts from a database file that holds
// only the web server's port and PIN, and chooses the one photo printer by itself.

#include "server/web_test_support.h"

#include <QDir>
#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include "test_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

const QString stationQueue = QStringLiteral("halvex_photo");
const QString pin = QStringLiteral("2468");

QString toolPath(const QString &name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray photoOf(int w, int h, QColor colour, const char *format)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    p.fillRect(w / 8, h / 8, w / 4, h / 4, Qt::white);
    p.end();
    return imageBytes(image, format);
}

// The station: the halvex program, or its controllers in this process.
class StationUnderTest
{
public:
    virtual ~StationUnderTest() = default;
    virtual void start(const QString &home, quint16 port) = 0;
    [[nodiscard]] virtual QString databasePath() const = 0;
    [[nodiscard]] virtual QString log() const { return {}; }
};

class ProgramStation : public StationUnderTest
{
public:
    void start(const QString &home, quint16) override
    {
        m_home = home;
        QProcessEnvironment env = programEnvironment(home);
        env.insert(QStringLiteral("CUPS_SERVER"), qEnvironmentVariable("HALVEX_STATION_CUPS_SERVER"));
        // Nor do its announcements: Avahi's client finds no bus, the printers' tool is a stand-in.
        keepOffTheBus(env);
        ASSERT_TRUE(m_program.start(home, env)) << m_program.errorString().toStdString();
    }

    [[nodiscard]] QString databasePath() const override
    {
        return programDataFolder(m_home) + QStringLiteral("/.halvex.db");
    }

    [[nodiscard]] QString log() const override { return QString::fromUtf8(m_program.log().right(20000)); }

private:
    QString m_home;
    HalvexProgram m_program;
};

class InProcessStation : public StationUnderTest
{
public:
    void start(const QString &, quint16 port) override
    {
        m_station = std::make_unique<Station>(QStringLiteral("e2e"));
        m_dataFolder = m_station->dataFolder;
        await(m_station->db->put(WebServerController::settingsStore, WebServerController::portKey, db::Json(int(port))));
        await(m_station->db->put(WebServerController::settingsStore, WebServerController::pinKey, db::Json(pin.toStdString())));
        auto options = m_station->webOptions();
        options.ports = {};  // only the stored port
        WebServerController &web = m_station->makeWeb(options);
        await(web.start());
        ASSERT_TRUE(web.isRunning.get()) << web.error.get().value_or(QString()).toStdString();
    }

    [[nodiscard]] QString databasePath() const override { return m_dataFolder + QStringLiteral("/.halvex.db"); }

    std::unique_ptr<Station> m_station;
    QString m_dataFolder;
};

class PrintRoadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (qEnvironmentVariableIsEmpty("HALVEX_STATION_CUPS_SERVER"))
            return;
        s = new Shared;
        s->binary = qEnvironmentVariable("HALVEX_E2E_STATION") == QStringLiteral("binary");
        s->client = QProcessEnvironment::systemEnvironment();
        s->client.insert(QStringLiteral("HOME"), freshDir(QStringLiteral("client-home")));
        s->stationTools = s->client;
        s->stationTools.insert(QStringLiteral("CUPS_SERVER"), qEnvironmentVariable("HALVEX_STATION_CUPS_SERVER"));
        // The station reads its own CUPS; its capture folder is the one this test reads.
        qputenv("CUPS_SERVER", qgetenv("HALVEX_STATION_CUPS_SERVER"));
        qputenv("HALVEX_CUPS_CAPTURE_DIR", qgetenv("HALVEX_STATION_CAPTURE_DIR"));
        s->files = freshDir(QStringLiteral("e2e-files"));
        // Stand-ins for the DNS-SD tools (also on the program's PATH): nothing is announced.
        installStubAdvertiser(QStringLiteral("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n"));

        // One photo printer only, so the station picks it by itself.
        tool(s->stationTools, QStringLiteral("lpadmin"), {QStringLiteral("-x"), QStringLiteral("halvex_hires")});

        s->port = freePort();
        const QString home = freshDir(QStringLiteral("station"));
        if (s->binary) {
            // The database file as the settings screen would have left it: port and PIN.
            writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(s->port)},
                                                        {"settings", "server_pin", '"' + pin.toUtf8() + '"'}});
            s->station = std::make_unique<ProgramStation>();
        } else {
            s->station = std::make_unique<InProcessStation>();
        }
        s->station->start(home, s->port);

        // Ready once the last emulated printer answers for itself.
        s->ready = waitUntil([] { return printerAttributes(s->port, QStringLiteral("/ipp/print/Strip2x6-strip")).contains("Strip2x6-strip"); },
                             60s);
        if (!s->ready)
            return;
        addQueue(QStringLiteral("booth_4x6"), QStringLiteral("w288h432-normal"));
        addQueue(QStringLiteral("booth_strip"), QStringLiteral("w288h432-strip"));
        addQueue(QStringLiteral("booth_pdf"), QStringLiteral("w288h432-normal"));
        // A driverless queue, its PPD made by CUPS from the emulated printer's attributes.
        const QString uri = QStringLiteral("ipp://127.0.0.1:%1/ipp/print/w288h432-normal").arg(s->port);
        const ToolResult everywhere = tool(s->client, QStringLiteral("lpadmin"),
                                           {"-p", "booth_everywhere", "-E", "-v", uri, "-m", "everywhere"});
        EXPECT_EQ(everywhere.exitCode, 0) << everywhere.output.toStdString();
    }

    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }

    void SetUp() override
    {
        if (!s)
            GTEST_SKIP() << "runs only inside tests/e2e/two-cupsd";
        ASSERT_TRUE(s->ready) << "the station did not serve its emulated printers\n" << s->station->log().toStdString();
    }

    static ToolResult tool(const QProcessEnvironment &env, const QString &name, const QStringList &args)
    {
        return runTool(toolPath(name), args, 60000, env);
    }

    static void addQueue(const QString &queue, const QString &key)
    {
        const QString uri = QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(s->port).arg(key);
        const ToolResult r = tool(s->client, QStringLiteral("lpadmin"),
                                  {"-p", queue, "-E", "-v", uri, "-m", "raw", "-o", "printer-error-policy=abort-job"});
        EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    }

    // Prints a file through the client's CUPS and waits for the client to finish the job.
    static void lp(const QString &queue, const QString &file, const QStringList &options)
    {
        const ToolResult r = tool(s->client, QStringLiteral("lp"), QStringList{"-d", queue} + options + QStringList{file});
        ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
        const bool done = waitUntil(
            [&] { return !tool(s->client, QStringLiteral("lpstat"), {"-o", queue}).output.contains(queue + QLatin1Char('-')); },
            60s);
        ASSERT_TRUE(done) << tool(s->client, QStringLiteral("lpstat"), {"-l", "-o", queue, "-p", queue}).output.toStdString();
    }

    // The station's next captured job (after `before` jobs).
    static CapturedJob nextJob(int before)
    {
        const std::vector<CapturedJob> jobs = waitForCapturedJobs(stationQueue, size_t(before) + 1, 60s);
        EXPECT_GT(jobs.size(), size_t(before)) << s->station->log().toStdString();
        return jobs.size() > size_t(before) ? jobs.back() : CapturedJob{};
    }

    static std::map<std::string, db::Json> airprintPhotos()
    {
        std::map<std::string, db::Json> photos;
        for (auto &[key, value] : storeRecords(s->station->databasePath(), "photos"))
            if (value.value("eventcode", std::string()) == "airprint")
                photos[key] = value;
        return photos;
    }

    // Waits until the database holds n photos of the "airprint" event; answers the newest.
    static db::Json newestPhotoAfter(size_t n)
    {
        std::map<std::string, db::Json> photos;
        waitUntil([&] { return (photos = airprintPhotos()).size() > n; }, 30s);
        EXPECT_GT(photos.size(), n);
        db::Json newest;
        for (const auto &[key, value] : photos)
            if (newest.is_null() || value.value("timestamp", 0LL) > newest.value("timestamp", 0LL))
                newest = value;
        return newest;
    }

    struct Shared {
        bool binary = false;
        bool ready = false;
        quint16 port = 0;
        QProcessEnvironment client;
        QProcessEnvironment stationTools;
        QString files;
        std::unique_ptr<StationUnderTest> station;
    };
    static Shared *s;
};

PrintRoadTest::Shared *PrintRoadTest::s = nullptr;

TEST_F(PrintRoadTest, AJpegPrintsAtTheMatchedSizeWithItsCopies)
{
    const QString file = s->files + QStringLiteral("/photo.jpg");
    writeFile(file, photoOf(1200, 1800, QColor(30, 90, 200), "JPEG"));
    const int before = int(capturedJobs(stationQueue).size());
    const size_t stored = airprintPhotos().size();

    lp(QStringLiteral("booth_4x6"), file, {"-n", "2", "-t", "guest photo"});
    const CapturedJob job = nextJob(before);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(job.copies, 2);
    EXPECT_EQ(pngImage(job.data()).size(), QSize(1200, 1800));

    const db::Json photo = newestPhotoAfter(stored);
    EXPECT_EQ(photo.value("source", std::string()), "external");
    EXPECT_EQ(photo.value("width", 0), 1200);
    EXPECT_EQ(photo.value("height", 0), 1800);
    EXPECT_EQ(photo.value("copies", 0), 2);
    EXPECT_FALSE(photo.value("strip", true));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(photo.value("path", std::string()))));
    const auto events = storeRecords(s->station->databasePath(), "events");
    ASSERT_TRUE(events.count("airprint"));
    EXPECT_EQ(events.at("airprint").value("name", std::string()), "AirPrint");
}

TEST_F(PrintRoadTest, A48MegapixelPhonePhotoPrints)
{
    // 8064 x 6048, as a 48 MP phone camera takes it: above what Qt's image reader decodes by
    // default, well inside what the intake admits.
    const QString file = s->files + QStringLiteral("/phone.jpg");
    QImage image(8064, 6048, QImage::Format_RGB32);
    ASSERT_FALSE(image.isNull());
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = qRgb(x / 32 % 256, y / 24 % 256, 90);
    }
    writeFile(file, imageBytes(image, "JPEG"));
    image = QImage();
    const int before = int(capturedJobs(stationQueue).size());

    const QString test = s->files + QStringLiteral("/print-jpeg.test");
    writeFile(test, "{\n NAME \"Print-Job with a 48 MP JPEG\"\n OPERATION Print-Job\n"
                    " GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
                    " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
                    " ATTR name requesting-user-name guest\n ATTR mimeMediaType document-format image/jpeg\n"
                    " FILE $filename\n STATUS successful-ok\n}\n");
    const ToolResult ipp = tool(s->client, QStringLiteral("ipptool"),
                                {"-tv", "-T", "60", "-f", file,
                                 QStringLiteral("ipp://127.0.0.1:%1/ipp/print/w288h432-normal").arg(s->port), test});
    ASSERT_TRUE(ipp.output.contains(QStringLiteral("status-code = successful-ok"))) << ipp.output.toStdString();

    const CapturedJob job = nextJob(before);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    QBuffer printed;
    printed.setData(job.data());
    QImageReader reader(&printed, "PNG");
    // Turned to lie as the portrait 4x6 page does, and reduced to its pixels: CUPS gets the
    // 2 MP page, not the 48 MP photo.
    EXPECT_EQ(reader.size(), QSize(1200, 1800)) << s->station->log().toStdString();
}

TEST_F(PrintRoadTest, AGzipCompressedDocumentIsInflatedAndPrinted)
{
    const QString file = s->files + QStringLiteral("/photo.jpg.gz");
    writeFile(file, gzipBytes(photoOf(1200, 1800, QColor(200, 160, 20), "JPEG"), Z_BEST_SPEED));
    const int before = int(capturedJobs(stationQueue).size());
    const size_t stored = airprintPhotos().size();

    lp(QStringLiteral("booth_4x6"), file, {"-o", "document-format=image/jpeg"});
    const CapturedJob job = nextJob(before);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(job.copies, 1);
    EXPECT_EQ(pngImage(job.data()).size(), QSize(1200, 1800));
    const db::Json photo = newestPhotoAfter(stored);
    EXPECT_EQ(photo.value("width", 0), 1200);
    EXPECT_TRUE(QString::fromStdString(photo.value("path", std::string())).endsWith(QStringLiteral(".jpg")));
}

TEST_F(PrintRoadTest, AUrfPageFromCupsfilterIsDecodedAndPrinted)
{
    // A URF page made by CUPS's own filters, through a driver that asks for URF.
    const QString ppd = s->files + QStringLiteral("/urf.ppd");
    QFile source(qEnvironmentVariable("HALVEX_SOURCE_DIR") + QStringLiteral("/tests/support/ppd/halvex-photo.ppd"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray text = source.readAll();
    text.replace(QByteArray("*cupsFilter2: \"image/png image/png 0 -\""), QByteArray("*cupsFilter2: \"image/urf image/urf 0 -\""));
    writeFile(ppd, text);
    const QString png = s->files + QStringLiteral("/page.png");
    writeFile(png, photoOf(1200, 1800, QColor(20, 160, 60), "PNG"));
    QProcess filter;
    filter.setStandardOutputFile(s->files + QStringLiteral("/page.urf"));
    filter.start(toolPath(QStringLiteral("cupsfilter")),
                 {"-p", ppd, "-m", "image/urf", "-o", "PageSize=w288h432", "-o", "print-scaling=fill", png});
    ASSERT_TRUE(filter.waitForFinished(30000));
    ASSERT_EQ(filter.exitCode(), 0) << filter.readAllStandardError().toStdString();

    const int before = int(capturedJobs(stationQueue).size());
    const size_t stored = airprintPhotos().size();
    lp(QStringLiteral("booth_4x6"), s->files + QStringLiteral("/page.urf"), {"-o", "document-format=image/urf"});
    const CapturedJob job = nextJob(before);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(pngImage(job.data()).size(), QSize(1200, 1800));
    const db::Json photo = newestPhotoAfter(stored);
    EXPECT_EQ(photo.value("width", 0), 1200);
    EXPECT_EQ(photo.value("height", 0), 1800);
}

TEST_F(PrintRoadTest, ADriverlessClientPrintsOnTheEmulatedSizeUndistorted)
{
    // CUPS's driverless PPD (cupsd makes it in the background) defaults to the emulated
    // printer's own paper.
    QFile ppdFile(qEnvironmentVariable("HALVEX_CUPS_DIR") + QStringLiteral("/etc/ppd/booth_everywhere.ppd"));
    waitUntil([&] { return ppdFile.exists() && ppdFile.size() > 0; }, 60s);
    ASSERT_TRUE(ppdFile.open(QIODevice::ReadOnly)) << ppdFile.fileName().toStdString() << ": "
                                                   << ppdFile.errorString().toStdString();
    const QString ppd = QString::fromLatin1(ppdFile.readAll());
    const QRegularExpressionMatch defaultSize =
        QRegularExpression(QStringLiteral("\\*DefaultPageSize: (\\S+)")).match(ppd);
    ASSERT_TRUE(defaultSize.hasMatch()) << ppd.toStdString();
    const QString name = defaultSize.captured(1);
    EXPECT_TRUE(ppd.contains(QStringLiteral("*PageSize %1:").arg(name))) << ppd.toStdString();
    EXPECT_TRUE(ppd.contains(QStringLiteral("*PaperDimension %1: \"288 432\"").arg(name))) << ppd.toStdString();

    // Light blue with a black circle in the middle, a page of 4x6 or Letter as a PDF.
    const auto pdf = [](QSizeF inches) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(inches, QPageSize::Inch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        writer.setResolution(300);
        QPainter p(&writer);
        const QRect page(0, 0, int(inches.width() * 300), int(inches.height() * 300));
        p.fillRect(page, QColor(120, 180, 230));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const int d = std::min(page.width(), page.height()) * 2 / 5;
        p.drawEllipse(QRect((page.width() - d) / 2, (page.height() - d) / 2, d, d));
        p.end();
        return bytes;
    };
    const auto photo = [](int w, int h, const char *format) {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(QColor(120, 180, 230));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const int d = std::min(w, h) * 2 / 5;
        p.drawEllipse(QRect((w - d) / 2, (h - d) / 2, d, d));
        p.end();
        return imageBytes(image, format);
    };
    const struct {
        const char *file;
        QByteArray bytes;
    } documents[] = {
        {"card.pdf", pdf(QSizeF(4, 6))},
        {"letter.pdf", pdf(QSizeF(8.5, 11))},
        {"camera.jpg", photo(4000, 3000, "JPEG")},
        {"screen.png", photo(3000, 2000, "PNG")},
    };
    for (const auto &d : documents) {
        SCOPED_TRACE(d.file);
        const QString file = s->files + QLatin1Char('/') + QLatin1String(d.file);
        writeFile(file, d.bytes);
        const int before = int(capturedJobs(stationQueue).size());
        lp(QStringLiteral("booth_everywhere"), file, {});
        const CapturedJob job = nextJob(before);
        EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
        const QImage page = pngImage(job.data()).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(page.size(), QSize(1200, 1800));
        // The picture fills the page and keeps its shape.
        for (const QPoint at : {QPoint(0, 0), QPoint(1199, 0), QPoint(0, 1799), QPoint(1199, 1799), QPoint(600, 0)})
            EXPECT_LT(qRed(page.pixel(at)), 200) << "white at " << at.x() << "," << at.y();
        QRect circle;
        for (int y = 0; y < page.height(); ++y)
            for (int x = 0; x < page.width(); ++x)
                if (qGray(page.pixel(x, y)) < 60)
                    circle |= QRect(x, y, 1, 1);
        ASSERT_FALSE(circle.isEmpty());
        EXPECT_NEAR(double(circle.width()) / circle.height(), 1.0, 0.01) << circle.width() << "x" << circle.height();
        EXPECT_NEAR(circle.center().x(), 600, 12);
        EXPECT_NEAR(circle.center().y(), 900, 12);
    }
}

TEST_F(PrintRoadTest, TheStripPrinterPrintsAStrip)
{
    const QString file = s->files + QStringLiteral("/strip.jpg");
    writeFile(file, photoOf(600, 1800, QColor(120, 20, 160), "JPEG"));
    const int before = int(capturedJobs(stationQueue).size());
    const size_t stored = airprintPhotos().size();

    lp(QStringLiteral("booth_strip"), file, {});
    const CapturedJob job = nextJob(before);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    const QImage sheet = pngImage(job.data());
    EXPECT_EQ(sheet.size(), QSize(1200, 1800));
    // Doubled: both halves of the sheet carry the same picture.
    EXPECT_EQ(sheet.copy(0, 0, 600, 1800), sheet.copy(600, 0, 600, 1800));
    EXPECT_TRUE(newestPhotoAfter(stored).value("strip", false));
}

TEST_F(PrintRoadTest, APdfIsRefusedAndLeavesNothing)
{
    const QString file = s->files + QStringLiteral("/doc.pdf");
    writeFile(file, "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n");
    const int before = int(capturedJobs(stationQueue).size());
    const size_t stored = airprintPhotos().size();
    lp(QStringLiteral("booth_pdf"), file, {"-o", "document-format=application/pdf"});
    // The client was told: its job did not complete. Whenever it has given up, nothing printed.
    ToolResult done;
    EXPECT_TRUE(waitUntil([&] {
        done = tool(s->client, QStringLiteral("lpstat"), {"-W", "completed", "-l", "-o", "booth_pdf"});
        return done.output.contains(QStringLiteral("booth_pdf-"));
    }, 30s)) << done.output.toStdString();
    QTest::qWait(1500);
    EXPECT_EQ(capturedJobs(stationQueue).size(), size_t(before));
    EXPECT_EQ(airprintPhotos().size(), stored);

    // CUPS sends a PDF to these printers as an octet stream (they do not list PDF); a client
    // that names the format is refused in the answer to its Print-Job.
    const QString test = s->files + QStringLiteral("/print-pdf.test");
    writeFile(test, "{\n NAME \"Print-Job with a PDF\"\n OPERATION Print-Job\n"
                    " GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
                    " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
                    " ATTR name requesting-user-name guest\n ATTR mimeMediaType document-format application/pdf\n"
                    " FILE $filename\n STATUS client-error-document-format-not-supported\n}\n");
    const ToolResult ipp = tool(s->client, QStringLiteral("ipptool"),
                                {"-tv", "-T", "20", "-f", file,
                                 QStringLiteral("ipp://127.0.0.1:%1/ipp/print/w288h432-normal").arg(s->port), test});
    // The one stock check these printers miss on purpose: status-message is textWithLanguage.
    EXPECT_TRUE(ipp.output.contains(QStringLiteral("status-code = client-error-document-format-not-supported ("))) << ipp.output.toStdString();
    QStringList problems;
    for (const QString &line : ipp.output.split(QLatin1Char('\n')))
        if ((line.contains(QStringLiteral("EXPECTED")) || line.contains(QStringLiteral("wrong value tag")))
            && !line.contains(QStringLiteral("status-message (text(255)) has wrong value tag textWithLanguage")))
            problems << line;
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString();
    QTest::qWait(500);
    EXPECT_EQ(capturedJobs(stationQueue).size(), size_t(before));
    EXPECT_EQ(airprintPhotos().size(), stored);
}

TEST_F(PrintRoadTest, AHeicPhotoIsRefusedInTheAnswerAndAnOctetStreamJpegPrints)
{
    // The first bytes of a HEIC photo: the "ftyp" box with the HEIF brands, then "meta".
    const QString heic = s->files + QStringLiteral("/IMG_0001.heic");
    writeFile(heic, QByteArray::fromHex("00000018") + "ftypheic" + QByteArray::fromHex("00000000") + "mif1heic"
                        + QByteArray::fromHex("00000022") + "meta" + QByteArray(2000, '\x11'));
    const QString jpeg = s->files + QStringLiteral("/octet.jpg");
    writeFile(jpeg, photoOf(1200, 1800, QColor(90, 30, 140), "JPEG"));
    const int before = int(capturedJobs(stationQueue).size());
    const size_t stored = airprintPhotos().size();

    const ToolResult ipp = tool(s->client, QStringLiteral("ipptool"),
                                {"-tvI", "-T", "60", "-d", "job_user=guest", "-d", "heic=" + heic, "-d", "jpeg=" + jpeg,
                                 QStringLiteral("ipp://127.0.0.1:%1/ipp/print/w288h432-normal").arg(s->port),
                                 sourcePath(QStringLiteral("tests/ipp/ipptool/undecodable.test"))});
    // Every test passed but for the one stock check these printers miss on purpose (-I: each
    // test runs whatever the one before it found).
    QStringList problems;
    for (const QString &line : ipp.output.split(QLatin1Char('\n')))
        if ((line.contains(QStringLiteral("EXPECTED")) || line.contains(QStringLiteral("wrong value tag")))
            && !line.contains(QStringLiteral("status-message (text(255)) has wrong value tag textWithLanguage")))
            problems << line;
    EXPECT_TRUE(problems.isEmpty()) << problems.join('\n').toStdString() << "\n" << ipp.output.toStdString();
    EXPECT_EQ(ipp.output.count(QStringLiteral("[PASS]")) + ipp.output.count(QStringLiteral("[FAIL]")), 8)
        << ipp.output.toStdString();

    // The JPEG printed once, and nothing of the HEIC photo was stored or printed.
    const CapturedJob job = nextJob(before);
    EXPECT_EQ(pngImage(job.data()).size(), QSize(1200, 1800));
    QTest::qWait(1000);
    EXPECT_EQ(capturedJobs(stationQueue).size(), size_t(before) + 1);
    EXPECT_EQ(airprintPhotos().size(), stored + 1);
}

TEST_F(PrintRoadTest, AWrongPinIsLockedOutWhileIppNeedsNone)
{
    const QString health = QStringLiteral("http://127.0.0.1:%1/api/health").arg(s->port);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fetch("GET", health, {{"X-Pin", "0000"}}).status, 401) << i;
    const HttpResult locked = fetch("GET", health, {{"X-Pin", pin.toUtf8()}});
    EXPECT_EQ(locked.status, 403);
    EXPECT_EQ(locked.json().value("error", std::string()), "Too many failed attempts");
    // The emulated printers keep answering without any PIN.
    EXPECT_TRUE(printerAttributes(s->port, QStringLiteral("/ipp/print/w288h432-normal")).contains("w288h432-normal"));
}

} // namespace
