// The print pipeline end to end: photos printed through PrintController.print arrive at
// the private cupsd's capture backend as PNG files of the matched size with the expected
// job options; failures reach the caller and are not recorded as printed.

#include "printing/image/print_image_codec.h"
#include "printing/image/print_image_steps.h"
#include "printing/print_controller.h"
#include "printing/print_pool_controller.h"
#include "platform/log.h"
#include "print_fixture.h"

#include <QFileInfo>
#include <QPainter>
#include <qcoro/qcorotimer.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

const QString photoQueue = QStringLiteral("halvex_photo");
const QString hiresQueue = QStringLiteral("halvex_hires");

class PrintPipelineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        db = openDatabase(QStringLiteral("db-") + name);
        await(Printers::initialize(db));
        analytics = offlineAnalytics(db);
        db::Json values = db::Json::object();
        values["autoSpoofSizes"] = {{"1000x1500", "1800x2400"}};
        remote = packagedConfig(db, QStringLiteral("config-") + name, values);
        photos = freshDir(QStringLiteral("photos-") + name);
        PrintController::Options options;
        options.pollInterval = 1h;
        options.clock = [this] { return clockMicros; };
        controller = await(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, options));
        select(photoQueue);
        clearCaptured(photoQueue);
        clearCaptured(hiresQueue);
    }

    void TearDown() override
    {
        if (controller)
            controller->dispose();
        controller.reset();
        analytics->dispose();
        await(db->close());
    }

    void select(const QString &queue)
    {
        for (const Printer &p : controller->printers.get()) {
            if (p.name == queue)
                controller->selectedPrinter.set(p);
        }
        ASSERT_TRUE(controller->selectedPrinter.get());
        ASSERT_TRUE(waitUntil([&] { return controller->printSizes.state() == ResourceState::ready; }));
    }

    // Prints and answers the error text, empty when the call succeeded.
    QString print(QList<Photo> list, int copies, PrintOptions options = {})
    {
        try {
            await(controller->print(std::move(list), copies, std::move(options)));
            return {};
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
    }

    Photo storedPhoto(const QString &fileId, const QString &file, int w, int h, bool strip = false)
    {
        Photo photo = makePhoto(fileId, writePhotoFile(photos + QLatin1Char('/') + file, w, h), w, h, strip);
        await(db->put(photosStore, fileId, photo.toMap()));
        return photo;
    }

    db::Json record(const QString &fileId) { return *await(db->get(photosStore, fileId)); }

    QStringList folderContents() { return QDir(photos).entryList(QDir::Files, QDir::Name); }

    QString name;
    QString photos;
    qint64 clockMicros = 1'700'000'000'000'000;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<RemoteConfig> remote;
    std::unique_ptr<PrintController> controller;
};

} // namespace

TEST_F(PrintPipelineTest, JpegArrivesAsPngOfTheMatchedSize)
{
    const Photo photo = storedPhoto(QStringLiteral("f1"), QStringLiteral("IMG_0001.jpg"), 1200, 1800);
    EXPECT_EQ(print({photo}, 2), QString());

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    const CapturedJob &job = jobs.front();
    const QImage printed = pngImage(job.data());
    ASSERT_FALSE(printed.isNull()) << "the job is a PNG file";
    EXPECT_EQ(printed.size(), QSize(1200, 1800));
    EXPECT_EQ(job.copies, 2);
    EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_FALSE(job.options.contains(QStringLiteral("orientation-requested")));
    EXPECT_TRUE(job.options.contains(QStringLiteral("page-top"))) << "the default zero margins travel with the job";
    EXPECT_EQ(QFileInfo(job.title).fileName(), QStringLiteral("print-IMG_0001.png"));

    // The converted file is gone; the photo stays.
    EXPECT_EQ(folderContents(), QStringList{QStringLiteral("IMG_0001.jpg")});

    const db::Json stored = record(QStringLiteral("f1"));
    EXPECT_EQ(stored.value("last_print_copies", 0), 2);
    EXPECT_EQ(stored.value("last_print_size", std::string()), "4x6");
    EXPECT_EQ(stored.value("last_print_mode", std::string()), "normal");
    EXPECT_EQ(stored.value("last_print_timestamp", qint64(0)), clockMicros);

    // One analytics event per copy (the service is unreachable, so they stay queued).
    EXPECT_TRUE(waitUntil([&] { return await(db->count(analyticsEventsStore)) == 2; }, 5s));
}

TEST_F(PrintPipelineTest, LandscapePhotoOnPortraitSizeIsTurnedToLieAsThePage)
{
    // The picture goes to CUPS lying as the page does, with no orientation to interpret:
    // filter chains disagree on what "orientation-requested" does to a picture.
    const Photo photo = storedPhoto(QStringLiteral("f2"), QStringLiteral("wide.png"), 1800, 1200);
    EXPECT_EQ(print({photo}, 1), QString());
    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_FALSE(jobs[0].options.contains(QStringLiteral("orientation-requested")));
    EXPECT_EQ(QFileInfo(jobs[0].title).fileName(), QStringLiteral("page-rotated-wide.png"));
    const QImage printed = pngImage(jobs[0].data());
    ASSERT_EQ(printed.size(), QSize(1200, 1800));
    // Turned clockwise: the photo's dark left edge is now along the top.
    EXPECT_LT(qGray(printed.pixel(600, 2)), 40);
    EXPECT_GT(qGray(printed.pixel(2, 900)), 100);
    EXPECT_EQ(folderContents(), QStringList{QStringLiteral("wide.png")});

    // A portrait PNG that needs no step goes to CUPS as the photo's own file, which stays.
    clearCaptured(photoQueue);
    const Photo tall = storedPhoto(QStringLiteral("f2b"), QStringLiteral("tall.png"), 1200, 1800);
    EXPECT_EQ(print({tall}, 1), QString());
    const std::vector<CapturedJob> own = waitForCapturedJobs(photoQueue, 1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].title, *tall.path);
    EXPECT_FALSE(own[0].options.contains(QStringLiteral("orientation-requested")));
    EXPECT_TRUE(QFileInfo::exists(*tall.path));
}

TEST_F(PrintPipelineTest, APhotoOfAnotherShapeFillsExactlyItsPage)
{
    // Light blue with a centred black circle whose diameter is half the short side.
    const auto circlePhoto = [&](const QString &fileId, const QString &file, int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        image.fill(qRgb(120, 180, 230));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const int d = std::min(w, h) / 2;
        p.drawEllipse(QRect((w - d) / 2, (h - d) / 2, d, d));
        p.end();
        QFile f(photos + QLatin1Char('/') + file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(imageBytes(image, file.endsWith(QLatin1String(".png")) ? "PNG" : "JPEG"));
        f.close();
        Photo photo = makePhoto(fileId, f.fileName(), w, h);
        await(db->put(photosStore, fileId, photo.toMap()));
        return photo;
    };
    const struct {
        const char *file;
        int w, h;
        const char *printed;  // the file handed to CUPS
        int diameter;         // of the circle on the 1200x1800 page
    } cases[] = {
        // 4:3 landscape: turned, then cut at top and bottom (the scale is 1800 / 4000).
        {"cam.jpg", 4000, 3000, "filled-page-rotated-cam.png", 675},
        {"tall.jpg", 3000, 4000, "filled-tall.png", 675},
        // A panorama: its short side fills the width.
        {"pano.jpg", 5000, 2000, "filled-page-rotated-pano.png", 600},
        {"square.png", 900, 900, "filled-square.png", 900},
        // Smaller than the page: enlarged to it.
        {"small.jpg", 600, 900, "filled-small.png", 600},
    };
    QList<Photo> list;
    int n = 0;
    for (const auto &c : cases)
        list.append(circlePhoto(QStringLiteral("shape-%1").arg(n++), QLatin1String(c.file), c.w, c.h));
    // On the 4x6 paper, as an emulated printer of that size asks (matching alone would put the
    // 4:3 photos on 5x7, nearer their shape).
    PrintSizePtr fourBySix;
    for (const PrintSizePtr &size : controller->printSizes.value()->at(PrintMode::normal))
        if (size->pageSize == QStringLiteral("w288h432"))
            fourBySix = size;
    ASSERT_TRUE(fourBySix);
    EXPECT_EQ(print(list, 1, {.forcedSize = fourBySix}), QString());
    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, list.size());
    ASSERT_EQ(jobs.size(), size_t(list.size()));
    for (size_t i = 0; i < jobs.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.file);
        EXPECT_EQ(QFileInfo(jobs[i].title).fileName(), QLatin1String(c.printed));
        const QImage page = pngImage(jobs[i].data()).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(page.size(), QSize(1200, 1800));
        QRect circle;
        for (int y = 0; y < page.height(); y += 1)
            for (int x = 0; x < page.width(); x += 1)
                if (qGray(page.pixel(x, y)) < 60)
                    circle |= QRect(x, y, 1, 1);
        // Round (one scale for both axes), centred, and as large as filling makes it.
        EXPECT_NEAR(circle.width(), c.diameter, 4);
        EXPECT_NEAR(circle.height(), c.diameter, 4);
        EXPECT_NEAR(circle.center().x(), 600, 3);
        EXPECT_NEAR(circle.center().y(), 900, 3);
        for (const QPoint at : {QPoint(0, 0), QPoint(1199, 0), QPoint(0, 1799), QPoint(1199, 1799)})
            EXPECT_NEAR(qBlue(page.pixel(at)), 230, 8) << "the picture reaches the corner " << at.x() << "," << at.y();
    }
    // Every intermediate file is gone.
    EXPECT_EQ(folderContents().size(), qsizetype(std::size(cases)));
}

// However a JPEG's page is made (while the JPEG decodes, or from the picture decoded first when
// that decoder cannot read it whole, or when a margin step wants the pixels first), CUPS gets
// the page the decoded picture fills, pixel for pixel; one the road cannot decode fails with
// the page step's name.
TEST_F(PrintPipelineTest, AJpegsPageIsTheFilledPictureHoweverItIsDecoded)
{
    QImage picture(2600, 3700, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb((x / 5 + (x * y) % 7) & 255, (y / 9) & 255, ((x + y) / 13) & 255));
    const QByteArray colour = imageBytes(picture, "JPEG");
    QByteArray brokenEnd = colour;  // every row decodes, then a second start of image
    brokenEnd.chop(2);
    brokenEnd.append("\xFF\xD8\xFF\xD9", 4);
    QByteArray huge = imageBytes(picture.scaled(70, 100), "JPEG");  // its header made to claim 7000 x 10000
    const qsizetype sof = huge.indexOf("\xFF\xC0");
    ASSERT_GT(sof, 0);
    huge[sof + 5] = char(10000 >> 8), huge[sof + 6] = char(10000 & 255);
    huge[sof + 7] = char(7000 >> 8), huge[sof + 8] = char(7000 & 255);
    PrintSizePtr fourBySix;
    for (const PrintSizePtr &size : controller->printSizes.value()->at(PrintMode::normal))
        if (size->pageSize == QStringLiteral("w288h432"))
            fourBySix = size;
    ASSERT_TRUE(fourBySix);

    const struct {
        const char *file;
        QByteArray bytes;
        QSize stated;
        int scalePixels;  // a simple adjustment after the fill, when not 0
    } cases[] = {
        {"colour.jpg", colour, {2600, 3700}, 0},  // decoded at half its size
        {"cut.jpg", colour.left(colour.size() * 2 / 3), {2600, 3700}, 0},
        {"grey.jpg", imageBytes(picture.convertToFormat(QImage::Format_Grayscale8), "JPEG"), {2600, 3700}, 0},
        {"broken-end.jpg", brokenEnd, {2600, 3700}, 0},
        {"adjusted.jpg", colour, {2600, 3700}, 12},
        {"huge.jpg", huge, {7000, 10000}, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        clearCaptured(photoQueue);
        QFile f(photos + QLatin1Char('/') + QLatin1String(c.file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        const QString fileId = QStringLiteral("jpeg-%1").arg(n++);
        const Photo photo = makePhoto(fileId, f.fileName(), c.stated.width(), c.stated.height());
        await(db->put(photosStore, fileId, photo.toMap()));
        await(db->put(QStringLiteral("printer-options"), QStringLiteral("halvex_photo/w288h432/normal"),
                      c.scalePixels ? db::Json{{"scale", std::to_string(c.scalePixels)}} : db::Json::object()));

        const int reduction = imaging::decodeReductionFor(c.stated, QSize(1200, 1800));
        const QImage decoded = imaging::decodeImage(c.bytes, reduction);
        const QString error = print({photo}, 1, {.forcedSize = fourBySix});
        if (decoded.isNull()) {
            EXPECT_EQ(error, QStringLiteral("Failed to decode source image for the page"));
            EXPECT_TRUE(capturedJobs(photoQueue).empty());
            continue;
        }
        ASSERT_EQ(error, QString());
        QImage expected = printsteps::fillPage(decoded, 1200, 1800);
        if (c.scalePixels)
            expected = *printsteps::applySimpleAdjustment(expected, c.scalePixels, 0, 0, nullptr);
        const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 1);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(QFileInfo(jobs[0].title).fileName(),
                  (c.scalePixels ? QStringLiteral("adjusted-filled-") : QStringLiteral("filled-"))
                      + QFileInfo(QLatin1String(c.file)).completeBaseName() + QStringLiteral(".png"));
        EXPECT_EQ(pngImage(jobs[0].data()).convertToFormat(QImage::Format_RGB32),
                  expected.convertToFormat(QImage::Format_RGB32));
    }
}

TEST_F(PrintPipelineTest, StripIsDoubledOntoOneSheetAndCopiesHalved)
{
    await(db->put(QStringLiteral("printer-disabled-sizes"), photoQueue, db::Json::array({"Strip2x6/strip"})));
    await(controller->printSizes.refresh());
    const Photo strip = storedPhoto(QStringLiteral("s1"), QStringLiteral("strip.jpg"), 600, 1800, true);
    EXPECT_EQ(print({strip}, 3), QString());

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].copies, 2);
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(QFileInfo(jobs[0].title).fileName(), QStringLiteral("doubled-strip.png"));
    const QImage sheet = pngImage(jobs[0].data()).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(sheet.size(), QSize(1200, 1800));
    // The photo's dark left frame appears at the left edge of both halves.
    EXPECT_LT(qRed(sheet.pixel(3, 900)), 60);
    EXPECT_LT(qRed(sheet.pixel(603, 900)), 60);
    EXPECT_GT(qRed(sheet.pixel(300, 900)), 100);

    const db::Json stored = record(QStringLiteral("s1"));
    EXPECT_EQ(stored.value("last_print_copies", 0), 2);
    EXPECT_EQ(stored.value("last_print_mode", std::string()), "strip");
    EXPECT_EQ(folderContents(), QStringList{QStringLiteral("strip.jpg")});
}

TEST_F(PrintPipelineTest, RefusedJobReachesTheCallerAndIsNotRecorded)
{
    const Photo photo = storedPhoto(QStringLiteral("r1"), QStringLiteral("refused.jpg"), 1200, 1800);
    ASSERT_EQ(cupsTool(QStringLiteral("cupsreject"), {photoQueue}), 0);
    const QString error = print({photo}, 1);
    ASSERT_EQ(cupsTool(QStringLiteral("cupsaccept"), {photoQueue}), 0);

    EXPECT_TRUE(error.contains(QStringLiteral("not accepting jobs"))) << error.toStdString();
    EXPECT_FALSE(record(QStringLiteral("r1")).contains("last_print_timestamp"));
    QCoro::waitFor(QCoro::sleepFor(300ms));
    EXPECT_TRUE(capturedJobs(photoQueue).empty());
    EXPECT_EQ(await(db->count(analyticsEventsStore)), 0);
    EXPECT_EQ(folderContents(), QStringList{QStringLiteral("refused.jpg")}) << "no file is left behind";
}

TEST_F(PrintPipelineTest, OneFailingPhotoDoesNotStopTheOthers)
{
    const Photo first = storedPhoto(QStringLiteral("a"), QStringLiteral("a.jpg"), 1200, 1800);
    Photo broken = makePhoto(QStringLiteral("b"), photos + QStringLiteral("/missing.jpg"), 1200, 1800);
    const Photo third = storedPhoto(QStringLiteral("c"), QStringLiteral("c.jpg"), 1200, 1800);
    log::ScopedLogCapture log;
    const QString error = print({first, broken, third}, 1);

    EXPECT_TRUE(error.contains(QStringLiteral("missing.jpg"))) << error.toStdString();
    EXPECT_EQ(waitForCapturedJobs(photoQueue, 2).size(), 2u);
    EXPECT_TRUE(record(QStringLiteral("a")).contains("last_print_timestamp"));
    EXPECT_TRUE(record(QStringLiteral("c")).contains("last_print_timestamp"));
    bool logged = false;
    for (const auto &line : log.lines())
        logged |= line.origin == QStringLiteral("print_controller@print") && line.message.contains("missing.jpg");
    EXPECT_TRUE(logged);
}

TEST_F(PrintPipelineTest, DuplicatesWithinThirtySecondsPrintOnce)
{
    const Photo photo = storedPhoto(QStringLiteral("d1"), QStringLiteral("dup.png"), 1200, 1800);
    EXPECT_EQ(print({photo}, 1), QString());
    EXPECT_EQ(print({photo}, 1), QString());  // skipped, and that is no failure
    clockMicros += 29'000'000;
    EXPECT_EQ(print({photo}, 1, {.manual = true}), QString());  // never skipped; records its key anew
    clockMicros += 29'000'000;
    EXPECT_EQ(print({photo}, 1), QString());  // within 30 s of the manual print: skipped
    clockMicros += 30'000'001;
    EXPECT_EQ(print({photo}, 1), QString());  // more than 30 s later: prints again
    EXPECT_EQ(waitForCapturedJobs(photoQueue, 3).size(), 3u);

    // A device photo without an address has no key: it prints every time, with a warning.
    Photo device = storedPhoto(QStringLiteral("d2"), QStringLiteral("dev.png"), 1200, 1800);
    device.source = PhotoSource::vantalink;
    device.address.clear();
    log::ScopedLogCapture log;
    EXPECT_EQ(print({device}, 1), QString());
    EXPECT_EQ(print({device}, 1), QString());
    EXPECT_TRUE(log.contains(QStringLiteral("[print] WARNING: Empty dedup key for photo d2 - allowing print")));
    EXPECT_EQ(waitForCapturedJobs(photoQueue, 5).size(), 5u);
}

TEST_F(PrintPipelineTest, SizeOverridesAndSpoofing)
{
    log::ScopedLogCapture log;
    // ":r" turns the image and matches the target size.
    const Photo wide = storedPhoto(QStringLiteral("o1"), QStringLiteral("wide.png"), 1800, 1200);
    EXPECT_EQ(print({wide}, 1, {.sizeOverrides = QMap<QString, QString>{{"1800x1200", "1200x1800:r"}}}), QString());
    // Without ":r" the target size is matched and the image is left as it is.
    EXPECT_EQ(print({wide}, 1, {.manual = true, .sizeOverrides = QMap<QString, QString>{{"1800x1200", "1500x2100"}}}),
              QString());
    // The remote configuration spoofs 1000x1500 to 1800x2400 (6x8) ...
    const Photo small = storedPhoto(QStringLiteral("o2"), QStringLiteral("small.png"), 1000, 1500);
    EXPECT_EQ(print({small}, 1), QString());
    // ... unless the event's override names the same size.
    EXPECT_EQ(print({small}, 1, {.manual = true, .sizeOverrides = QMap<QString, QString>{{"1000x1500", "1200x1800"}}}),
              QString());
    // Malformed values are logged and the stored size is used.
    EXPECT_EQ(print({wide}, 1, {.manual = true, .sizeOverrides = QMap<QString, QString>{{"1800x1200", "abc"}}}), QString());
    EXPECT_EQ(print({wide}, 1, {.manual = true, .sizeOverrides = QMap<QString, QString>{{"1800x1200", "0x1800"}}}),
              QString());

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 6);
    ASSERT_EQ(jobs.size(), 6u);
    EXPECT_EQ(pngImage(jobs[0].data()).size(), QSize(1200, 1800)) << "turned";
    EXPECT_EQ(QFileInfo(jobs[0].title).fileName(), QStringLiteral("rotated-wide.png"));
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(jobs[1].options.value(QStringLiteral("PageSize")), QStringLiteral("5x7"));
    // The override's image is not turned for matching; it is turned to lie as the page, and
    // fills the whole 5x7 page.
    EXPECT_EQ(pngImage(jobs[1].data()).size(), QSize(1500, 2100));
    EXPECT_EQ(QFileInfo(jobs[1].title).fileName(), QStringLiteral("filled-page-rotated-wide.png"));
    EXPECT_EQ(jobs[2].options.value(QStringLiteral("PageSize")), QStringLiteral("w432h576"));
    EXPECT_EQ(jobs[3].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(jobs[4].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_TRUE(log.contains(QStringLiteral("  Rotate: YES")));
    EXPECT_TRUE(log.contains(QStringLiteral("=== Auto-Spoof Applied ===")));
    EXPECT_TRUE(log.contains(QStringLiteral("Malformed size override (missing x): abc")));
    EXPECT_TRUE(log.contains(QStringLiteral("Invalid size override value: 0x1800")));
}

TEST_F(PrintPipelineTest, PrinterTurnFlagAndMargins)
{
    await(db->put(QStringLiteral("printer-rotate-landscape"), photoQueue, true));
    const Photo wide = storedPhoto(QStringLiteral("t1"), QStringLiteral("wide.png"), 1800, 1200);
    const Photo tall = storedPhoto(QStringLiteral("t2"), QStringLiteral("tall.png"), 1200, 1800);
    EXPECT_EQ(print({wide, tall}, 1), QString());

    // A bleed: the picture is enlarged and no page margins go to CUPS.
    await(db->put(QStringLiteral("printer-options"), QStringLiteral("halvex_photo/w288h432/normal"),
                  db::Json{{"bleed-horizontal", "2.00"}, {"bleed-vertical", "2.00"}, {"Finish", "Matte"}}));
    EXPECT_EQ(print({tall}, 1, {.manual = true}), QString());

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 3);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(QFileInfo(jobs[0].title).fileName(), QStringLiteral("landscape-rotated-wide.png"));
    EXPECT_EQ(pngImage(jobs[0].data()).size(), QSize(1200, 1800));
    EXPECT_EQ(jobs[1].title, *tall.path) << "a portrait photo is not turned";

    EXPECT_EQ(QFileInfo(jobs[2].title).fileName(), QStringLiteral("bleed-tall.png"));
    const QImage bled = pngImage(jobs[2].data()).convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(bled.size(), QSize(1200, 1800));
    EXPECT_FALSE(jobs[2].options.contains(QStringLiteral("page-top")));
    EXPECT_EQ(jobs[2].options.value(QStringLiteral("Finish")), QStringLiteral("Matte"));
    // The 10 px dark frame at the left edge is pushed past the page edge by the bleed.
    EXPECT_GT(qRed(bled.pixel(2, 900)), 100);
}

TEST_F(PrintPipelineTest, ConcurrentPrintsOfLookalikeFilesNeverCollide)
{
    const Photo jpeg = storedPhoto(QStringLiteral("a-jpg"), QStringLiteral("a.jpg"), 1200, 1800);
    Photo png = storedPhoto(QStringLiteral("a-png"), QStringLiteral("a.png"), 1800, 1200);
    // Bleed on both sizes makes every print write an intermediate file.
    for (const char *key : {"halvex_photo/w288h432/normal"}) {
        await(db->put(QStringLiteral("printer-options"), QString::fromLatin1(key),
                      db::Json{{"bleed-horizontal", "1.00"}, {"bleed-vertical", "1.00"}}));
    }
    // A guest's own picture under the name an intermediate file would take.
    const QString guest = writePhotoFile(photos + QStringLiteral("/bleed-a.png"), 50, 50);
    const QByteArray guestBytes = [&] {
        QFile f(guest);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    std::vector<QCoro::Task<void>> running;
    running.push_back(controller->print({jpeg}, 1, {.manual = true}));
    running.push_back(controller->print({jpeg}, 1, {.manual = true}));
    running.push_back(controller->print({png}, 1, {.manual = true}));
    for (auto &task : running)
        EXPECT_NO_THROW(await(std::move(task)));

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 3);
    ASSERT_EQ(jobs.size(), 3u);
    QSet<QString> titles;
    for (const CapturedJob &job : jobs) {
        titles.insert(job.title);
        EXPECT_FALSE(pngImage(job.data()).isNull());
    }
    EXPECT_EQ(titles.size(), 3) << "each print had a file of its own";
    QFile f(guest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), guestBytes);
    EXPECT_EQ(folderContents(), (QStringList{QStringLiteral("a.jpg"), QStringLiteral("a.png"), QStringLiteral("bleed-a.png")}));
}

// Photos whose pages are made while an earlier photo is still being prepared send their jobs
// to CUPS ahead of their turn; CUPS still gets them in the order they came, and one withdrawn
// meanwhile never becomes a job.
TEST_F(PrintPipelineTest, PhotosReadyBeforeTheirTurnReachCupsInTheirOrder)
{
    // Noise, so that each page's PNG is large (a flat page would be a few kilobytes).
    const auto noisy = [&](const QString &fileId, int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        quint32 seed = quint32(qHash(fileId));
        for (int y = 0; y < h; ++y) {
            auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                row[x] = 0xFF000000u | (seed >> 8);
            }
        }
        const QString path = photos + QLatin1Char('/') + fileId + QStringLiteral(".jpg");
        EXPECT_TRUE(image.save(path, "JPEG", 90));
        Photo photo = makePhoto(fileId, path, w, h);
        await(db->put(photosStore, fileId, photo.toMap()));
        return photo;
    };
    const Photo slow = noisy(QStringLiteral("slow"), 4000, 6000);
    const Photo dropped = noisy(QStringLiteral("dropped"), 1200, 1800);
    const Photo quick = noisy(QStringLiteral("quick"), 1200, 1800);
    PrintOptions withdrawn;
    withdrawn.manual = true;
    withdrawn.handOffWanted = [] { return false; };

    std::vector<QCoro::Task<void>> running;
    running.push_back(controller->print({slow}, 1, {.manual = true}));
    running.push_back(controller->print({dropped}, 1, withdrawn));
    running.push_back(controller->print({quick}, 1, {.manual = true}));
    for (auto &task : running)
        EXPECT_NO_THROW(await(std::move(task)));

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(jobs[0].title.contains(QStringLiteral("slow"))) << jobs[0].title.toStdString();
    EXPECT_TRUE(jobs[1].title.contains(QStringLiteral("quick"))) << jobs[1].title.toStdString();
    for (const CapturedJob &job : jobs)
        EXPECT_EQ(pngImage(job.data()).size(), QSize(1200, 1800)) << job.title.toStdString();
    QCoro::waitFor(QCoro::sleepFor(300ms));
    EXPECT_EQ(capturedJobs(photoQueue).size(), 2u) << "the withdrawn photo became a job";
    EXPECT_FALSE(record(QStringLiteral("dropped")).contains("last_print_timestamp"));
}

TEST_F(PrintPipelineTest, ForcedSizeAndMode)
{
    const Photo photo = storedPhoto(QStringLiteral("fs"), QStringLiteral("p.png"), 1200, 1800);
    PrintSizePtr fiveBySeven;
    for (const PrintSizePtr &s : controller->printSizes.value()->at(PrintMode::normal)) {
        if (s->pageSize == QStringLiteral("5x7"))
            fiveBySeven = s;
    }
    ASSERT_TRUE(fiveBySeven);
    EXPECT_EQ(print({photo}, 1, {.forcedSize = fiveBySeven}), QString());

    // A strip photo forced to normal mode keeps normal as its mode.
    const Photo strip = storedPhoto(QStringLiteral("fm"), QStringLiteral("strip.png"), 600, 1800, true);
    EXPECT_EQ(print({strip}, 1, {.forcedMode = PrintMode::normal}), QString());
    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("PageSize")), QStringLiteral("5x7"));
    EXPECT_EQ(record(QStringLiteral("fm")).value("last_print_mode", std::string()), "normal");
}

TEST_F(PrintPipelineTest, WithoutSizesNothingPrints)
{
    controller->selectedPrinter.set(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return controller->printSizes.state() == ResourceState::ready; }));
    const Photo photo = storedPhoto(QStringLiteral("n1"), QStringLiteral("n.png"), 1200, 1800);
    EXPECT_EQ(print({photo}, 1), QStringLiteral("no available print sizes"));
}

TEST_F(PrintPipelineTest, PoolModeRoutesToTheMemberPrinter)
{
    auto pools = await(PrintPoolController::create(db));
    controller->poolController = pools.get();
    await(pools->createPoolAsync(QStringLiteral("Booth"), {hiresQueue}, {QStringLiteral("4x6")}, false));
    pools->setPoolModeEnabled(true);
    const Photo photo = storedPhoto(QStringLiteral("p1"), QStringLiteral("p.png"), 1200, 1800);
    EXPECT_EQ(print({photo}, 1), QString());
    EXPECT_EQ(waitForCapturedJobs(hiresQueue, 1).size(), 1u);
    EXPECT_TRUE(capturedJobs(photoQueue).empty());
    pools->dispose();
    controller->poolController = nullptr;
}

TEST_F(PrintPipelineTest, PoolMembersPrintWithTheirOwnSizesAndNeedNoSelectedPrinter)
{
    // The member's driver calls 4x6 "4x6"; the selected printer's calls it "w288h432".
    auto pools = await(PrintPoolController::create(db));
    controller->poolController = pools.get();
    await(pools->createPoolAsync(QStringLiteral("Booth"), {hiresQueue}, {QStringLiteral("4x6")}, false));
    pools->setPoolModeEnabled(true);
    PrintSizePtr selected4x6;
    for (const PrintSizePtr &s : controller->printSizes.value()->at(PrintMode::normal))
        if (s->pageSize == QStringLiteral("w288h432"))
            selected4x6 = s;
    ASSERT_TRUE(selected4x6);

    const Photo photo = storedPhoto(QStringLiteral("m1"), QStringLiteral("m1.png"), 1200, 1800);
    EXPECT_EQ(print({photo}, 1), QString());
    // A 4x6 taken at 600 dpi routes to the 4x6 pool and prints there on 4x6, not the largest paper.
    const Photo fine = storedPhoto(QStringLiteral("m2"), QStringLiteral("m2.png"), 2400, 3600);
    EXPECT_EQ(print({fine}, 1), QString());
    // An emulated printer's size (the selected printer's) is the member's size of the same paper.
    const Photo network = storedPhoto(QStringLiteral("m3"), QStringLiteral("m3.png"), 1200, 1800);
    EXPECT_EQ(print({network}, 1, {.forcedSize = selected4x6}), QString());
    // No printer selected: the pool prints all the same.
    controller->selectedPrinter.set(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return controller->printSizes.state() == ResourceState::ready; }));
    const Photo unselected = storedPhoto(QStringLiteral("m4"), QStringLiteral("m4.png"), 1200, 1800);
    EXPECT_EQ(print({unselected}, 1), QString());

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(hiresQueue, 4);
    ASSERT_EQ(jobs.size(), 4u);
    for (const CapturedJob &job : jobs)
        EXPECT_EQ(job.options.value(QStringLiteral("PageSize")), QStringLiteral("4x6")) << job.title.toStdString();
    EXPECT_EQ(record(QStringLiteral("m2")).value("last_print_size", std::string()), "4x6");
    EXPECT_TRUE(capturedJobs(photoQueue).empty());
    pools->dispose();
    controller->poolController = nullptr;
}

TEST_F(PrintPipelineTest, CopiesAreBoundedAsIppBoundsThem)
{
    const Photo photo = storedPhoto(QStringLiteral("c1"), QStringLiteral("c1.png"), 1200, 1800);
    log::ScopedLogCapture capture;
    EXPECT_EQ(print({photo}, 50000, {.manual = true}), QString());
    EXPECT_TRUE(capture.contains(QStringLiteral("[print] Copies 50000 outside 1-999, printing 999")))
        << capture.text().toStdString();
    EXPECT_EQ(print({photo}, 0, {.manual = true}), QString());
    EXPECT_TRUE(capture.contains(QStringLiteral("[print] Copies 0 outside 1-999, printing 1")));
    const std::vector<CapturedJob> jobs = waitForCapturedJobs(photoQueue, 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].copies, 999);
    EXPECT_EQ(jobs[1].copies, 1);
}

TEST_F(PrintPipelineTest, DebugReport)
{
    const Photo photo = storedPhoto(QStringLiteral("dbg"), QStringLiteral("d.png"), 1200, 1800);
    const db::Json info = await(controller->getDebugPrintInfo(photo, {{"1200x1800", "1800x1200:r"}}));
    EXPECT_EQ(info["printer"], "halvex_photo");
    EXPECT_EQ(info["photo_aspect_ratio"], "0.6667");
    EXPECT_EQ(info["photo_orientation"], "portrait");
    EXPECT_EQ(info["spoof_source"], "Event Override");
    EXPECT_EQ(info["spoof_to"], "1800x1200:r");
    EXPECT_EQ(info["dpi_x"], 300);
    EXPECT_EQ(info["print_mode"], "normal");
    // Millimetres in their plain form, as the driver's points convert (152.39999999999998).
    const QString first = QString::fromStdString(info["available_sizes"][0].get<std::string>());
    EXPECT_TRUE(first.startsWith(QStringLiteral("4x6 (101.6x152.")) && first.endsWith(QStringLiteral("mm = 1200x1800px)")))
        << first.toStdString();
    EXPECT_EQ(info["candidates"], db::Json::array({"1200x1800 (ratio: 0.6667)", "1800x1200 (ratio: 1.5000)"}));
    EXPECT_EQ(info["matched_size"], "4x6");
    EXPECT_EQ(info["matched_size_px"], "1200x1800px");
    EXPECT_EQ(info["match_score"], 0);
    EXPECT_EQ(info["will_rotate"], false);
    EXPECT_FALSE(info.contains("error"));
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "printer");
    EXPECT_EQ(keys[7], "spoof_from");
    EXPECT_EQ(keys.back(), "aspect_ratio_diff");
    EXPECT_TRUE(capturedJobs(photoQueue).empty());

    controller->selectedPrinter.set(std::nullopt);
    EXPECT_EQ(await(controller->getDebugPrintInfo(photo))["error"], "No printer selected");
}

TEST_F(PrintPipelineTest, RecentlyPrintedKeepsTheThousandNewest)
{
    // Photos without a file fail after their duplicate check, which records them.
    QList<Photo> photos;
    for (int i = 0; i < 1001; ++i) {
        Photo p = makePhoto(QStringLiteral("k%1").arg(i), QString(), 1200, 1800);
        p.path.reset();
        photos.append(p);
    }
    // Each photo is recorded a microsecond after the previous one.
    controller.reset();
    PrintController::Options options;
    options.pollInterval = 1h;
    options.clock = [this] { return clockMicros++; };
    controller = await(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, options));
    select(photoQueue);

    EXPECT_TRUE(print(photos, 1).startsWith(QStringLiteral("1001 of 1001 photos not printed: ")));
    // The next check trims the map to the 1000 newest: the oldest key is gone ...
    EXPECT_TRUE(print({photos[0]}, 1).contains(QStringLiteral("has no file")));
    // ... while a newer one is still a duplicate within 30 s (and is skipped, no failure).
    EXPECT_EQ(print({photos[5]}, 1), QString());
}
