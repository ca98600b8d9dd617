// The IPP job intake with the real controllers: jobs as the IPP endpoint hands them over,
// through the photo store to the private cupsd's capture backend. Refusals before the first
// wait leave the job aborted by the time the call returns, as the endpoint's answer needs.

#include "ipp/urf_fixtures.h"
#include "models/event.h"
#include "platform/log.h"
#include "server/ipp_job_intake.h"
#include "server/ipp_job_recovery.h"
#include "support/cups_capture.h"
#include "web_test_support.h"

#include <QBuffer>
#include <QDir>
#include <QImageReader>
#include <QImageWriter>
#include "test_gzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

const QString queue = QStringLiteral("halvex_photo");

QByteArray gzip(const QByteArray &data)
{
    return gzipBytes(data);
}

QByteArray picture(int w, int h, const char *format)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    return imageBytes(image, format);
}

// A GIF whose screen is w x h, with one pixel of picture (Qt writes no GIFs).
QByteArray tinyGif(quint16 w, quint16 h)
{
    QByteArray gif("GIF89a");
    gif.append(char(w & 0xFF)).append(char(w >> 8)).append(char(h & 0xFF)).append(char(h >> 8));
    gif.append(QByteArray::fromHex("800000ffffff0000002c00000000010001000002024401003b"));
    return gif;
}

// Whether both names are one file on the disk (the same inode).
bool sameFile(const QString &a, const QString &b)
{
    struct stat first {};
    struct stat second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 && ::stat(QFile::encodeName(b).constData(), &second) == 0
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---------------------------------------------------------------------------------------

class IntakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!underCupsFixture())
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
        const QString name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        station = std::make_unique<Station>(name);
        ASSERT_TRUE(station->select(queue));
        auto options = station->webOptions();
        options.intakeLimits = limits;
        station->makeWeb(options);
        waitForIdleQueue(queue);
        clearCaptured(queue);
        airprint = station->dataFolder + QStringLiteral("/airprint");
    }

    static bool underCupsFixture() { return !qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"); }

    IppJobPtr job(QByteArray data, std::optional<QString> format, std::optional<QString> compression = {}, int copies = 1)
    {
        auto j = std::make_shared<IppJob>(++lastId, QStringLiteral("ipp://pelloraprint.local:8080/ipp/print/x"),
                                          std::move(data), QStringLiteral("photo.jpg"), QStringLiteral("guest"),
                                          std::move(compression), std::move(format), copies,
                                          QDateTime::currentDateTimeUtc());
        j->markProcessing();
        return j;
    }

    // The emulated printer entry of a size (by page-size keyword) and mode.
    std::optional<VirtualPrinterEntry> entry(const QString &pageSize, PrintMode mode)
    {
        const auto &sizes = *station->print->printSizes.value();
        for (const auto &size : sizes.at(mode))
            if (size->pageSize == pageSize)
                return VirtualPrinterEntry{IppPrinterRegistry::keyFor(*size, mode), size, mode, nullptr, nullptr,
                                           IppPrinterRegistry::displayName(QStringLiteral("halvex_photo"), *size, mode)};
        return std::nullopt;
    }

    // Hands the job over as the endpoint does; answers its state when the call returned.
    int handOver(const IppJobPtr &j, std::optional<VirtualPrinterEntry> e = std::nullopt)
    {
        task.emplace(station->web->ippJobIntake()(j, std::move(e)));
        return j->state();
    }
    void finish()
    {
        if (task) {
            await(std::move(*task));
            task.reset();
        }
    }

    QStringList storedFiles() const { return QDir(airprint).entryList(QDir::Files); }

    std::optional<Photo> storedPhoto(const IppJobPtr &j)
    {
        for (const auto &record : await(station->db->find(photosStore)))
            if (record.value->value("address", std::string()) == QStringLiteral("ipp-job-%1").arg(j->id()).toStdString())
                return Photo::fromMap(*record.value);
        return std::nullopt;
    }

    // Small enough that a test's gzip bomb stays small too.
    IppIntakeLimits limits{.maxInflatedBytes = 16LL << 20};
    std::unique_ptr<Station> station;
    QString airprint;
    int lastId = 0;
    std::optional<QCoro::Task<void>> task;
};

TEST_F(IntakeTest, WithoutASelectedPrinterTheJobIsAbortedAtOnce)
{
    station->print->selectedPrinter.set(std::nullopt);
    log::ScopedLogCapture capture;
    auto j = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
    EXPECT_EQ(handOver(j), IppJobState::aborted);
    finish();
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #1: No printer configured, aborting")));
    EXPECT_TRUE(j->documentData().isEmpty());
    EXPECT_TRUE(storedFiles().isEmpty());
}

TEST_F(IntakeTest, RefusalsBeforeTheFirstWaitAreAbortedAtOnceAndLeaveNoFile)
{
    struct Case {
        const char *what;
        QByteArray data;
        std::optional<QString> format;
        int copies;
        const char *logged;
    } cases[] = {
        {"pdf", "%PDF-1.4\n", QStringLiteral("application/pdf"), 1, ": PDF not supported, aborting"},
        {"gzipped pdf", gzip("%PDF-1.4\n"), QStringLiteral("application/pdf"), 1, ": PDF not supported, aborting"},
        {"text", "hello", QStringLiteral("text/plain"), 1, ": Unsupported format \"text/plain\""},
        {"no copies", picture(300, 450, "JPEG"), QStringLiteral("image/jpeg"), 0, ": Copies 0 outside 1-999"},
        {"too many copies", picture(300, 450, "JPEG"), QStringLiteral("image/jpeg"), 1000, ": Copies 1000 outside 1-999"},
    };
    for (const Case &c : cases) {
        log::ScopedLogCapture capture;
        auto j = job(c.data, c.format, {}, c.copies);
        EXPECT_EQ(handOver(j), IppJobState::aborted) << c.what;
        finish();
        EXPECT_TRUE(capture.contains(QString::fromUtf8(c.logged))) << c.what << ": " << capture.text().toStdString();
    }
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_FALSE(await(station->db->exists(eventsStore, airprintEventcode)));
}

TEST_F(IntakeTest, DamagedGzipDataIsInflatedOffTheLoopAndAbortsTheJob)
{
    // Inflating runs on the thread pool, so these end after the call's first wait.
    struct Case {
        const char *what;
        QByteArray data;
        const char *logged;
    } cases[] = {
        {"truncated gzip", gzip(picture(300, 300, "JPEG")).left(30), " failed: "},
        {"gzip bomb", gzip(QByteArray(20 << 20, '\0')), " failed: gzip data inflates beyond"},
    };
    for (const Case &c : cases) {
        log::ScopedLogCapture capture;
        auto j = job(c.data, QStringLiteral("image/jpeg"));
        handOver(j);
        finish();
        EXPECT_EQ(j->state(), IppJobState::aborted) << c.what;
        EXPECT_TRUE(capture.contains(QString::fromUtf8(c.logged))) << c.what << ": " << capture.text().toStdString();
    }
    EXPECT_TRUE(storedFiles().isEmpty());
}

TEST_F(IntakeTest, AGzippedJpegPrintsWithTheEmulatedPrintersSizeAndCopies)
{
    const QByteArray jpeg = picture(1200, 1800, "JPEG");
    log::ScopedLogCapture capture;
    // Sent as gzip while the job claims no compression: still inflated.
    auto j = job(gzip(jpeg), QStringLiteral("image/jpeg"), QStringLiteral("none"), 2);
    EXPECT_EQ(handOver(j, entry(QStringLiteral("w288h432"), PrintMode::normal)), IppJobState::processing);
    finish();
    EXPECT_EQ(j->state(), IppJobState::completed) << capture.text().toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #1: Detected gzip (no compression attr), decompressing...")));
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #1: Decompressed to %1 bytes").arg(jpeg.size())));
    EXPECT_TRUE(capture.contains(QStringLiteral(": 1200x1800 routed to virtual printer \"halvex_photo \u2013 4x6 Normal\" (4x6 normal)")));
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #1 completed successfully")));

    const std::optional<Photo> photo = storedPhoto(j);
    ASSERT_TRUE(photo);
    EXPECT_TRUE(photo->id.startsWith(QStringLiteral("ipp-1-")));
    EXPECT_EQ(photo->fileId, photo->id);
    EXPECT_EQ(photo->eventcode, QStringLiteral("airprint"));
    EXPECT_EQ(photo->source, PhotoSource::external);
    EXPECT_EQ(photo->imageType, QStringLiteral("photo"));
    EXPECT_FALSE(photo->isStrip);
    EXPECT_EQ(photo->copies, 2);
    EXPECT_EQ(photo->width, 1200);
    EXPECT_EQ(photo->height, 1800);
    ASSERT_TRUE(photo->path);
    EXPECT_EQ(QFileInfo(*photo->path).dir().absolutePath(), QDir(airprint).absolutePath());
    EXPECT_EQ(QFileInfo(*photo->path).fileName(), QStringLiteral("ipp_1_%1.jpg").arg(photo->id.mid(6)));
    QFile stored(*photo->path);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), jpeg);

    const db::Value event = await(station->db->get(eventsStore, airprintEventcode));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value("name", std::string()), "AirPrint");

    // Completed only once CUPS completed the job; the print facts say so too.
    EXPECT_TRUE(capture.contains(QStringLiteral("[print] CUPS job ")));
    EXPECT_TRUE(photo->lastPrintTimestamp);
    EXPECT_TRUE(j->stateMessage().isEmpty());
    const auto jobs = waitForCapturedJobs(queue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(jobs[0].copies, 2);
    const QImage printed = pngImage(jobs[0].data());
    EXPECT_EQ(printed.size(), QSize(1200, 1800));
}

TEST_F(IntakeTest, WithoutAnEmulatedPrinterTheAspectDecidesTheStrip)
{
    struct Case {
        int w, h;
        bool strip;
        const char *aspect;
    } cases[] = {{600, 1800, true, "3.0"}, {1200, 1800, false, "1.5"}, {1000, 2500, true, "2.5"}, {1800, 600, true, "3.0"}};
    for (const Case &c : cases) {
        log::ScopedLogCapture capture;
        auto j = job(picture(c.w, c.h, "JPEG"), QStringLiteral("image/jpeg"));
        handOver(j);
        finish();
        EXPECT_EQ(j->state(), IppJobState::completed) << c.w << "x" << c.h << capture.text().toStdString();
        const std::optional<Photo> photo = storedPhoto(j);
        ASSERT_TRUE(photo);
        EXPECT_EQ(photo->isStrip, c.strip) << c.w << "x" << c.h;
        EXPECT_TRUE(capture.contains(QStringLiteral(": %1x%2 (aspect %3, %4), routing to printer (legacy)")
                                         .arg(c.w)
                                         .arg(c.h)
                                         .arg(QLatin1String(c.aspect), c.strip ? QStringLiteral("strip") : QStringLiteral("normal"))))
            << capture.text().toStdString();
    }
    EXPECT_EQ(waitForCapturedJobs(queue, 4).size(), 4u);
}

TEST_F(IntakeTest, TheStripPrinterPrintsAStripWhateverTheAspect)
{
    auto j = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
    handOver(j, entry(QStringLiteral("w288h432"), PrintMode::strip));
    finish();
    EXPECT_EQ(j->state(), IppJobState::completed);
    const std::optional<Photo> photo = storedPhoto(j);
    ASSERT_TRUE(photo);
    EXPECT_TRUE(photo->isStrip);
    const auto jobs = waitForCapturedJobs(queue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(pngImage(jobs[0].data()).size(), QSize(1200, 1800));
}

TEST_F(IntakeTest, OtherImageTypesAreStoredAsBinWithTheirHeaderSizeAndPrintAsPng)
{
    // A GIF whose header reads but whose picture does not.
    QByteArray brokenGif = tinyGif(640, 960);
    brokenGif.replace(brokenGif.size() - 8, 6, QByteArray(6, '\xff'));
    struct Case {
        const char *format;
        QByteArray data;
        QSize size;
        bool prints;
    } cases[] = {
        {"application/octet-stream", picture(900, 1350, "PNG"), QSize(900, 1350), true},
        {"image/gif", tinyGif(640, 960), QSize(640, 960), true},
        {"image/bmp", picture(600, 900, "BMP"), QSize(600, 900), true},
        {nullptr, picture(1200, 800, "JPEG"), QSize(1200, 800), true},
        {"image/png", picture(400, 600, "PNG"), QSize(400, 600), true},
        {"image/gif", brokenGif, QSize(640, 960), false},
    };
    for (const Case &c : cases) {
        const std::optional<QString> format = c.format ? std::optional<QString>(QString::fromLatin1(c.format)) : std::nullopt;
        const std::string what = c.format ? c.format : "none";
        clearCaptured(queue);
        log::ScopedLogCapture capture;
        auto j = job(c.data, format);
        handOver(j);
        finish();
        const std::optional<Photo> photo = storedPhoto(j);
        if (!c.prints) {
            // Its header reads but its picture does not: refused before it is stored.
            EXPECT_EQ(j->state(), IppJobState::aborted) << what;
            EXPECT_EQ(j->stateMessage(), QStringLiteral("Picture does not decode")) << what;
            EXPECT_FALSE(photo) << what;
            EXPECT_TRUE(capturedJobs(queue).empty()) << what;
            continue;
        }
        ASSERT_TRUE(photo) << what;
        EXPECT_EQ(QSize(photo->width, photo->height), c.size) << what;
        const QString ending = format == QStringLiteral("image/png") ? QStringLiteral(".png") : QStringLiteral(".bin");
        EXPECT_TRUE(photo->path->endsWith(ending)) << photo->path->toStdString();
        {
            // Printed: the queue (which takes PNG only) got the picture as PNG.
            EXPECT_EQ(j->state(), IppJobState::completed) << what << capture.text().toStdString();
            const auto jobs = waitForCapturedJobs(queue, 1);
            ASSERT_EQ(jobs.size(), 1) << what;
            // Every one is 2:3: turned to lie as the portrait page does when landscape, and
            // made the whole 4x6 page at the printer's 300 dpi.
            EXPECT_EQ(pngImage(jobs[0].data()).size(), QSize(1200, 1800)) << what;
        }
    }
    EXPECT_EQ(storedFiles().size(), 5);
}

TEST_F(IntakeTest, APictureThatCannotBeReadOrIsTooLargeIsDeletedAndAborted)
{
    log::ScopedLogCapture capture;
    auto unreadable = job(QByteArray(4000, 'x'), QStringLiteral("image/jpeg"));
    handOver(unreadable);
    finish();
    EXPECT_EQ(unreadable->state(), IppJobState::aborted);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #1: Failed to read dimensions: ")));
    EXPECT_TRUE(storedFiles().isEmpty());

    // The pixel cap of a station that takes small pictures only.
    limits.maxPixels = 1000 * 1000;
    SetUp();
    auto large = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
    handOver(large);
    finish();
    EXPECT_EQ(large->state(), IppJobState::aborted);
    EXPECT_TRUE(capture.contains(QStringLiteral(": Image too large 1200x1800")));
    EXPECT_TRUE(storedFiles().isEmpty());
    EXPECT_FALSE(storedPhoto(large));
    EXPECT_TRUE(capturedJobs(queue).empty());
}

TEST_F(IntakeTest, AUrfPageIsDecodedToJpegAndPrinted)
{
    log::ScopedLogCapture capture;
    auto j = job(gzip(urfSolidPage(1200, 1800, 200, 30, 30)), QStringLiteral("image/urf"), QStringLiteral("gzip"));
    handOver(j, entry(QStringLiteral("w288h432"), PrintMode::normal));
    finish();
    EXPECT_EQ(j->state(), IppJobState::completed) << capture.text().toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #1: Decompressing gzip data (")));
    EXPECT_TRUE(capture.contains(QStringLiteral(": URF decoded to JPEG (1200x1800, ")));
    EXPECT_TRUE(capture.contains(QStringLiteral(" bytes, URF dpi=300)")));
    const std::optional<Photo> photo = storedPhoto(j);
    ASSERT_TRUE(photo);
    EXPECT_TRUE(photo->path->endsWith(QStringLiteral(".jpg")));
    EXPECT_EQ(QImage(*photo->path).size(), QSize(1200, 1800));
    EXPECT_EQ(waitForCapturedJobs(queue, 1).size(), 1u);

    // A raster that cannot be decoded leaves nothing behind.
    auto broken = job(urfHeader(1200, 1800, 1) + QByteArray(10, '\x05'), QStringLiteral("image/urf"));
    handOver(broken);
    finish();
    EXPECT_EQ(broken->state(), IppJobState::aborted);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #2: URF decode failed")));
    EXPECT_EQ(storedFiles().size(), 1);
}

TEST_F(IntakeTest, AJobWhosePrintFailedIsAbortedNotCompleted)
{
    ASSERT_EQ(cupsTool(QStringLiteral("cupsreject"), {queue}), 0);
    log::ScopedLogCapture capture;
    auto j = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
    handOver(j, entry(QStringLiteral("w288h432"), PrintMode::normal));
    finish();
    cupsTool(QStringLiteral("cupsaccept"), {queue});
    EXPECT_EQ(j->state(), IppJobState::aborted) << capture.text().toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("[IPP] Job #1 failed: ")));
    // The stored file and photo stay for a reprint.
    EXPECT_TRUE(storedPhoto(j));
    EXPECT_EQ(storedFiles().size(), 1);
}

// What is not a whole picture is refused before it is stored or printed, with the reason
// in the job's state message; nothing is left in the folder and nothing reaches CUPS.
TEST_F(IntakeTest, ADocumentThatDoesNotDecodeIsAbortedBeforeItIsStored)
{
    const QByteArray urf = urfSolidPage(1200, 1800, 200, 30, 30);
    // A PNG whose header claims 7700 x 7700 pixels and that holds nothing more.
    QByteArray fakePng = picture(7700, 7700, "PNG").left(33);
    fakePng.append(QByteArray::fromHex("0000000049454e44ae426082"));
    fakePng.append(QByteArray(68 - fakePng.size(), '\0'));
    // A bomb that inflates to 12 MB behind a header that reads.
    const QByteArray bomb = gzip(picture(4000, 3000, "PNG").left(33) + QByteArray(12 << 20, '\0'));
    struct Case {
        const char *what;
        QByteArray data;
        QString format;
        QString reason;
    } cases[] = {
        {"URF cut at half", urf.left(44 + (urf.size() - 44) / 2), QStringLiteral("image/urf"),
         QStringLiteral("URF document is truncated")},
        // Refused at its header ("cannot be read") or at its pixels ("does not decode").
        {"68-byte PNG of 7700x7700", fakePng, QStringLiteral("image/png"), QStringLiteral("Picture ")},
        {"truncated JPEG header", picture(1200, 1800, "JPEG").left(300), QStringLiteral("image/jpeg"),
         QStringLiteral("Picture ")},
        {"gzip bomb", bomb, QStringLiteral("image/png"), QStringLiteral("Picture ")},
    };
    ASSERT_EQ(fakePng.size(), 68);
    ASSERT_LT(bomb.size(), 200 * 1024);
    for (const Case &c : cases) {
        log::ScopedLogCapture capture;
        auto j = job(c.data, c.format);
        handOver(j);
        finish();
        EXPECT_EQ(j->state(), IppJobState::aborted) << c.what << capture.text().toStdString();
        EXPECT_TRUE(j->stateMessage().startsWith(c.reason)) << c.what << ": " << j->stateMessage().toStdString();
        EXPECT_FALSE(storedPhoto(j)) << c.what;
    }
    EXPECT_TRUE(storedFiles().isEmpty()) << storedFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(waitForCapturedJobs(queue, 1, std::chrono::seconds(2)).empty());
}

// A JPEG is checked by its header only; the print road decodes it, once. One whose header
// reads but whose pixels do not (a progressive JPEG whose second scan is broken) is then
// refused by the print road: the job is aborted with the reason, and nothing reaches CUPS.
TEST_F(IntakeTest, AJpegWhosePixelsDoNotDecodeIsAbortedByThePrintRoad)
{
    QImage image(1200, 1800, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(image));
    }
    // The second scan's spectral selection: a first coefficient past the last one.
    const qsizetype firstScan = jpeg.indexOf("\xFF\xDA");
    const qsizetype secondScan = jpeg.indexOf("\xFF\xDA", firstScan + 2);
    ASSERT_GT(secondScan, 0);
    const int components = uchar(jpeg[secondScan + 4]);
    jpeg[secondScan + 5 + 2 * components] = char(70);
    QBuffer header(&jpeg);
    ASSERT_TRUE(QImageReader(&header).size().isValid()) << "the header reads";
    ASSERT_TRUE(QImage::fromData(jpeg).isNull()) << "the pixels do not";

    log::ScopedLogCapture capture;
    auto broken = job(jpeg, QStringLiteral("image/jpeg"));
    handOver(broken, entry(QStringLiteral("w288h432"), PrintMode::normal));
    finish();
    EXPECT_EQ(broken->state(), IppJobState::aborted) << capture.text().toStdString();
    EXPECT_TRUE(broken->stateMessage().contains(QStringLiteral("decode"))) << broken->stateMessage().toStdString();
    EXPECT_TRUE(waitForCapturedJobs(queue, 1, std::chrono::seconds(2)).empty());

    // A whole JPEG beside it prints.
    auto whole = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
    handOver(whole, entry(QStringLiteral("w288h432"), PrintMode::normal));
    finish();
    EXPECT_EQ(whole->state(), IppJobState::completed) << capture.text().toStdString();
    EXPECT_EQ(waitForCapturedJobs(queue, 1).size(), 1u);
}

// The IPP job follows its CUPS job: aborted with CUPS's reason when CUPS aborted or cancelled
// it, and aborted (the CUPS job cancelled) when it is still held after the time limit. The
// photo stays stored for a reprint, without print facts.
TEST_F(IntakeTest, TheJobIsCompletedOnlyWhenCupsCompletedIt)
{
    const QString failing = QStringLiteral("halvex_failing");
    const QString backend = qEnvironmentVariable("HALVEX_CUPS_DIR") + QStringLiteral("/bin/backend/failing");
    {
        QFile script(backend);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "if [ $# -eq 0 ]; then echo 'direct failing \"Unknown\" \"Always fails\"'; exit 0; fi\n"
                     "cat > /dev/null\necho 'ERROR: the ribbon is out' >&2\nexit 1\n");
        script.close();
        QFile::setPermissions(backend, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ASSERT_EQ(cupsTool(QStringLiteral("lpadmin"),
                       {QStringLiteral("-p"), failing, QStringLiteral("-E"), QStringLiteral("-v"),
                        QStringLiteral("failing:/x"), QStringLiteral("-P"),
                        qEnvironmentVariable("HALVEX_CUPS_PPD_DIR") + QStringLiteral("/halvex-photo.ppd"),
                        QStringLiteral("-o"), QStringLiteral("printer-error-policy=abort-job")}),
              0);
    struct Removal {
        QString name;
        ~Removal() { cupsTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), name}); }
    } removal{failing};

    limits.cupsJob.pollInterval = std::chrono::milliseconds(100);
    limits.cupsJob.holdLimit = std::chrono::seconds(3);
    SetUp();

    enum class Fault { failingBackend, disabledQueue, cancelledInCups };
    struct Case {
        const char *what;
        Fault fault;
        const char *reason;
    } cases[] = {
        {"a failing backend", Fault::failingBackend, " was aborted: "},
        {"a disabled queue", Fault::disabledQueue, " still held after 3 s: "},
        {"a cancel in CUPS", Fault::cancelledInCups, " was canceled: "},
    };
    for (const Case &c : cases) {
        clearCaptured(queue);
        if (c.fault == Fault::failingBackend) {
            await(station->print->refreshAsync());
            ASSERT_TRUE(station->select(failing));
        } else {
            ASSERT_TRUE(station->select(queue));
            ASSERT_EQ(cupsTool(QStringLiteral("cupsdisable"), {queue}), 0);
        }
        log::ScopedLogCapture capture;
        auto j = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
        handOver(j);
        if (c.fault == Fault::cancelledInCups) {
            // Cancels every job of the queue once the photo reached CUPS.
            ASSERT_TRUE(waitUntil([&] {
                QString listed;
                runCupsTool(QStringLiteral("lpstat"), {QStringLiteral("-o"), queue}, &listed);
                return listed.contains(queue);
            }, std::chrono::seconds(20)));
            EXPECT_EQ(cupsTool(QStringLiteral("cancel"), {QStringLiteral("-a"), queue}), 0);
        }
        finish();
        EXPECT_EQ(j->state(), IppJobState::aborted) << c.what << capture.text().toStdString();
        EXPECT_TRUE(j->stateMessage().contains(QLatin1String(c.reason))) << c.what << ": " << j->stateMessage().toStdString();
        const std::optional<Photo> photo = storedPhoto(j);
        ASSERT_TRUE(photo) << c.what;
        EXPECT_FALSE(photo->lastPrintTimestamp) << c.what;
        if (c.fault != Fault::failingBackend) {
            // Given up means given up: enabling the queue again prints nothing.
            ASSERT_EQ(cupsTool(QStringLiteral("cupsenable"), {queue}), 0);
            EXPECT_TRUE(waitForCapturedJobs(queue, 1, std::chrono::seconds(2)).empty()) << c.what;
        }
    }
}

// After a crash: leftovers without a record go, a document received within the window is
// taken in and printed, an older one is not, and a stored photo that never reached CUPS
// prints once while one that did (its file named in a CUPS job) does not print again.
TEST_F(IntakeTest, WorkFromBeforeARestartIsTakenUpOnceAndLeftoversGo)
{
    QDir().mkpath(airprint);
    const qint64 now = nowMicros();
    const qint64 minute = 60'000'000;
    const auto writeBytes = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    const auto received = [&](int id, qint64 at, QColor colour) {
        const QString path = airprint + QStringLiteral("/ipp_%1_%2.received").arg(id).arg(at);
        QImage image(300, 450, QImage::Format_RGB32);
        image.fill(colour);
        EXPECT_TRUE(writeBytes(path, imageBytes(image, "PNG")));
        const std::string meta = R"({"job_id":)" + std::to_string(id) + R"(,"received_at":)" + std::to_string(at)
                                 + R"(,"copies":1,"document_format":"image/png","compression":null,"job_name":"x",)"
                                 + R"("user_name":"guest","printer_key":"w288h432-normal"})";
        EXPECT_TRUE(writeBytes(path + QStringLiteral(".json"), QByteArray::fromStdString(meta)));
        return path;
    };
    const QString young = received(7, now - 2 * minute, QColor(10, 200, 10));
    const QString old = received(8, now - 30 * minute, QColor(200, 10, 10));
    const QString orphan = airprint + QStringLiteral("/ipp_9_1.jpg");
    const QString tempCopy = airprint + QStringLiteral("/print-ipp_3_1.png");
    ASSERT_TRUE(writeBytes(orphan, "half a picture"));
    ASSERT_TRUE(writeBytes(tempCopy, "a copy for CUPS"));

    // Two stored photos that arrived a minute ago: one CUPS has (its title names the file), one not.
    const auto storedPhotoNamed = [&](const QString &stem, QColor colour) {
        const QString path = airprint + QLatin1Char('/') + stem + QStringLiteral(".png");
        QImage image(300, 450, QImage::Format_RGB32);
        image.fill(colour);
        EXPECT_TRUE(writeBytes(path, imageBytes(image, "PNG")));
        Photo photo = makePhoto(stem, path, 300, 450);
        photo.eventcode = QStringLiteral("airprint");
        photo.source = PhotoSource::external;
        db::Json map = photo.toMap();
        map["timestamp"] = now - minute;
        await(station->db->put(photosStore, stem, map));
        return path;
    };
    const QString inCups = storedPhotoNamed(QStringLiteral("ipp_5_100"), QColor(10, 10, 200));
    const QString notInCups = storedPhotoNamed(QStringLiteral("ipp_6_100"), QColor(200, 200, 10));
    const auto titles = []() -> QCoro::Task<std::optional<QStringList>> {
        co_return QStringList{QStringLiteral("/elsewhere/print-ipp_5_100.png"), QStringLiteral("other")};
    };

    log::ScopedLogCapture capture;
    IppRecoveryPlan plan = await(planIppRecovery(station->db, airprint, now, titles));
    EXPECT_EQ(plan.toTakeIn, QStringList{young});
    ASSERT_EQ(plan.toPrint.size(), 1);
    EXPECT_EQ(*plan.toPrint[0].path, notInCups);
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_FALSE(QFile::exists(old + QStringLiteral(".json")));
    EXPECT_FALSE(QFile::exists(orphan));
    EXPECT_FALSE(QFile::exists(tempCopy));
    EXPECT_TRUE(QFile::exists(inCups));
    EXPECT_TRUE(capture.contains(QStringLiteral("no photo record names it")));

    await(runIppRecovery(plan, station->web->intakeServices(), nullptr, limits));
    const auto jobs = waitForCapturedJobs(queue, 2, std::chrono::seconds(30));
    ASSERT_EQ(jobs.size(), 2u) << capture.text().toStdString();
    QList<QRgb> printed;
    for (const auto &job : jobs) {
        const QImage image = pngImage(job.data());
        printed.append(image.pixel(image.width() / 2, image.height() / 2));
    }
    EXPECT_TRUE(printed.contains(qRgb(10, 200, 10)));
    EXPECT_TRUE(printed.contains(qRgb(200, 200, 10)));
    // The document taken in is a stored photo now; nothing received waits any more.
    ASSERT_TRUE(waitUntil([&] { return QDir(airprint).entryList({QStringLiteral("*.received*")}, QDir::Files).isEmpty(); }));
    EXPECT_TRUE(waitForCapturedJobs(queue, 3, std::chrono::seconds(2)).size() == 2u);
}

// A document stored as it came becomes the photo's file as the kept file under a second name:
// its bytes are on the disk once. An inflated or decoded document, and a photo's name that
// cannot be linked (a leftover file lies there), get the photo's bytes written. Either way the
// photo's file keeps its bytes once the received document is gone.
TEST_F(IntakeTest, ADocumentStoredAsItCameIsTheKeptFileUnderThePhotosName)
{
    const QByteArray jpeg = picture(1200, 1800, "JPEG");
    const QByteArray png = picture(300, 450, "PNG");
    struct Case {
        const char *what;
        QByteArray sent;
        QString format;
        std::optional<QString> compression;
        bool leftover;  // a file lies under the photo's name before it is stored
        bool linked;
        QByteArray stored;  // none: the JPEG the URF page became
    } cases[] = {
        {"a JPEG", jpeg, QStringLiteral("image/jpeg"), std::nullopt, false, true, jpeg},
        {"a PNG", png, QStringLiteral("image/png"), std::nullopt, false, true, png},
        {"a gzipped JPEG", gzip(jpeg), QStringLiteral("image/jpeg"), QStringLiteral("gzip"), false, false, jpeg},
        {"a URF page", gzip(urfSolidPage(1200, 1800, 200, 30, 30)), QStringLiteral("image/urf"), QStringLiteral("gzip"),
         false, false, QByteArray()},
        {"a JPEG whose photo's name is taken", jpeg, QStringLiteral("image/jpeg"), std::nullopt, true, false, jpeg},
    };
    for (const Case &c : cases) {
        auto j = job(c.sent, c.format, c.compression);
        const auto keptFile = [&] {
            const QStringList kept = QDir(airprint).entryList({QStringLiteral("*.received")}, QDir::Files);
            return kept.size() == 1 ? airprint + QLatin1Char('/') + kept[0] : QString();
        };
        IppIntakeServices services = station->web->intakeServices();
        const auto ensureAirPrint = services.ensureAirPrint;
        services.ensureAirPrint = [&, ensureAirPrint]() -> QCoro::Task<void> {
            co_await ensureAirPrint();
            if (c.leftover) {
                QFile leftover(keptFile().chopped(kReceivedSuffix.size()) + QStringLiteral(".jpg"));
                EXPECT_TRUE(leftover.open(QIODevice::WriteOnly) && leftover.write("a leftover") == 10) << c.what;
            }
        };
        std::optional<bool> sharedWithKept;
        const auto addPhoto = services.addPhoto;
        services.addPhoto = [&, addPhoto](Photo photo) -> QCoro::Task<bool> {
            const QString kept = keptFile();
            EXPECT_FALSE(kept.isEmpty()) << c.what;
            sharedWithKept = sameFile(kept, *photo.path);
            const bool added = co_await addPhoto(std::move(photo));
            co_return added;
        };
        services.print = [](QList<Photo>, int, PrintOptions) -> QCoro::Task<void> { co_return; };
        await(takeInIppJob(services, j, entry(QStringLiteral("w288h432"), PrintMode::normal)));
        EXPECT_EQ(j->state(), IppJobState::completed) << c.what;
        EXPECT_EQ(sharedWithKept, c.linked) << c.what;

        EXPECT_TRUE(waitUntil([&] { return QDir(airprint).entryList({QStringLiteral("*.received*")}, QDir::Files).isEmpty(); }))
            << c.what;
        const std::optional<Photo> photo = storedPhoto(j);
        ASSERT_TRUE(photo && photo->path) << c.what;
        if (c.stored.isEmpty())
            EXPECT_EQ(QImage(*photo->path, "JPEG").size(), QSize(1200, 1800)) << c.what;
        else
            EXPECT_EQ(fileBytes(*photo->path), c.stored) << c.what;
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(*photo->path).constData(), &info), 0) << c.what;
        EXPECT_EQ(info.st_nlink, 1u) << c.what;
    }
}

// A crash after the photo's file was made and before its record was added leaves the received
// document and the photo's name of the same bytes. The next start removes the name that no
// record holds and takes the document in again: the job prints once.
TEST_F(IntakeTest, ACrashBeforeThePhotosRecordTakesTheJobInAgainOnce)
{
    const QByteArray jpeg = picture(1200, 1800, "JPEG");
    const QString crashed = freshDir(QStringLiteral("crashed-airprint"));
    auto j = job(jpeg, QStringLiteral("image/jpeg"));
    IppIntakeServices services = station->web->intakeServices();
    QStringList left;
    services.addPhoto = [&](Photo) -> QCoro::Task<bool> {
        // What the folder holds now is what a crash here leaves: the same files, by second names.
        left = QDir(airprint).entryList(QDir::Files);
        for (const QString &name : std::as_const(left))
            EXPECT_EQ(::link(QFile::encodeName(airprint + QLatin1Char('/') + name).constData(),
                             QFile::encodeName(crashed + QLatin1Char('/') + name).constData()),
                      0);
        throw db::DatabaseError("the station stops here");
        co_return false;
    };
    services.print = [](QList<Photo>, int, PrintOptions) -> QCoro::Task<void> { co_return; };
    IppIntakeLimits once = limits;
    once.storeRetryFor = 0ms;
    await(takeInIppJob(services, j, entry(QStringLiteral("w288h432"), PrintMode::normal), once));
    ASSERT_EQ(j->state(), IppJobState::aborted);
    ASSERT_EQ(left.size(), 3) << left.join(QLatin1Char(' ')).toStdString();
    const auto received = std::find_if(left.begin(), left.end(), [](const QString &name) { return name.endsWith(kReceivedSuffix); });
    ASSERT_NE(received, left.end());
    const QString kept = crashed + QLatin1Char('/') + *received;
    const QString photoFile = kept.chopped(kReceivedSuffix.size()) + QStringLiteral(".jpg");
    ASSERT_TRUE(QFile::exists(kept + kReceivedMetaSuffix));
    ASSERT_TRUE(QFile::exists(photoFile));

    log::ScopedLogCapture capture;
    const auto titles = []() -> QCoro::Task<std::optional<QStringList>> { co_return QStringList{}; };
    IppRecoveryPlan plan = await(planIppRecovery(station->db, crashed, nowMicros(), titles));
    EXPECT_EQ(plan.toTakeIn, QStringList{kept});
    EXPECT_TRUE(plan.toPrint.isEmpty());
    EXPECT_FALSE(QFile::exists(photoFile));
    EXPECT_EQ(fileBytes(kept), jpeg);

    await(runIppRecovery(plan, station->web->intakeServices(), nullptr, limits));
    const auto jobs = waitForCapturedJobs(queue, 1, std::chrono::seconds(30));
    ASSERT_EQ(jobs.size(), 1u) << capture.text().toStdString();
    EXPECT_FALSE(pngImage(jobs[0].data()).isNull());
    EXPECT_TRUE(waitUntil([&] { return QDir(crashed).entryList(QDir::Files).isEmpty(); }));
    int records = 0;
    for (const auto &record : await(station->db->find(photosStore)))
        records += record.value->value("address", std::string()) == QStringLiteral("ipp-job-%1").arg(j->id()).toStdString();
    EXPECT_EQ(records, 1);
    const std::optional<Photo> photo = storedPhoto(j);
    ASSERT_TRUE(photo && photo->path);
    EXPECT_EQ(fileBytes(*photo->path), jpeg);
    EXPECT_TRUE(waitForCapturedJobs(queue, 2, std::chrono::seconds(2)).size() == 1u);
}

// Cancel-Job does not stop a running intake, but a cancelled job that has not reached CUPS
// is not printed, and one that has stays cancelled rather than completed.
TEST_F(IntakeTest, AJobTheClientCancelledMeanwhileStaysCancelled)
{
    enum class When { whileStoring, whilePrinting, afterCups };
    struct Case {
        const char *what;
        When when;
        bool reachesCups;
    } cases[] = {
        {"while its file is stored", When::whileStoring, false},
        {"while it is prepared for the printer", When::whilePrinting, false},
        {"after it reached CUPS", When::afterCups, true},
    };
    for (const Case &c : cases) {
        clearCaptured(queue);
        auto j = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
        IppIntakeServices services = station->web->intakeServices();
        const auto addPhoto = services.addPhoto;
        services.addPhoto = [&, addPhoto](Photo photo) -> QCoro::Task<bool> {
            const bool added = co_await addPhoto(std::move(photo));
            if (c.when == When::whileStoring)
                j->cancel();
            co_return added;
        };
        const auto print = services.print;
        services.print = [&, print](QList<Photo> photos, int copies, PrintOptions options) -> QCoro::Task<void> {
            // The pipeline runs until its first wait, long before its hand-off to CUPS.
            auto printing = print(std::move(photos), copies, std::move(options));
            if (c.when == When::whilePrinting)
                j->cancel();
            co_await std::move(printing);
            if (c.when == When::afterCups)
                j->cancel();
        };
        await(takeInIppJob(services, j, entry(QStringLiteral("w288h432"), PrintMode::normal)));
        EXPECT_EQ(j->state(), IppJobState::canceled) << c.what;
        if (c.reachesCups)
            EXPECT_EQ(waitForCapturedJobs(queue, 1).size(), 1u) << c.what;
        else
            EXPECT_TRUE(waitForCapturedJobs(queue, 1, std::chrono::seconds(2)).empty()) << c.what;
    }
}

// An accepted job whose photo cannot be stored yet (a full disk) waits and tries again,
// then prints; one whose document cannot even be kept is refused in the answer itself.
TEST_F(IntakeTest, AcceptedJobsWaitForRoomAndUnkeptOnesAreRefused)
{
    clearCaptured(queue);
    log::ScopedLogCapture capture;
    auto j = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
    IppIntakeServices services = station->web->intakeServices();
    int failures = 2;
    const auto addPhoto = services.addPhoto;
    services.addPhoto = [&, addPhoto](Photo photo) -> QCoro::Task<bool> {
        if (failures > 0) {
            --failures;
            throw db::DatabaseError("Cannot write .halvex.db: No space left on device");
        }
        const bool added = co_await addPhoto(std::move(photo));
        co_return added;
    };
    IppIntakeLimits retrying = limits;
    retrying.storeRetryInterval = std::chrono::milliseconds(100);
    await(takeInIppJob(services, j, entry(QStringLiteral("w288h432"), PrintMode::normal), retrying));
    EXPECT_EQ(j->state(), IppJobState::completed) << capture.text().toStdString();
    EXPECT_FALSE(j->answerRefusal());
    EXPECT_TRUE(capture.contains(QStringLiteral("photo not stored yet, trying again"))) << capture.text().toStdString();
    EXPECT_EQ(waitForCapturedJobs(queue, 1).size(), 1u);

    // Nowhere to keep the document: the answer is an IPP error that tells the client to send
    // it again later, not the job.
    services = station->web->intakeServices();
    const QString blocker = freshDir(QStringLiteral("no-folder")) + QStringLiteral("/file");
    QFile(blocker).open(QIODevice::WriteOnly);
    services.airprintFolder = blocker + QStringLiteral("/airprint");
    auto unkept = job(picture(1200, 1800, "JPEG"), QStringLiteral("image/jpeg"));
    await(takeInIppJob(services, unkept, entry(QStringLiteral("w288h432"), PrintMode::normal), limits));
    EXPECT_EQ(unkept->state(), IppJobState::aborted);
    ASSERT_TRUE(unkept->answerRefusal());
    EXPECT_EQ(unkept->answerRefusal()->first, IppStatus::busy);
    EXPECT_EQ(unkept->answerRefusal()->second, QStringLiteral("The document could not be stored; try again later"));
}

} // namespace
