// The photo controller's lifecycle, auto-delete, downloads, the device poll and the
// external-source poll, against local stand-ins of the peers (a companion device, an
// HTTPS submission source with a certificate authority only this test trusts) and, inside
// cupsd-fixture, the private cupsd's capture backend.

#include "photo_rig.h"

#include "fakes/fake_companion_device.h"
#include "fakes/fake_http_server.h"
#include "platform/log.h"
#include "support/test_tls.h"

#include <QDirIterator>
#include <QSignalSpy>
#include <QTcpServer>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using halvex::fakes::FakeCompanionDevice;
using halvex::fakes::FakeHttpServer;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

// Builds one entry for the fake device's print queue. The size is fixed at portrait 1200x1800, so
// a test that serves a landscape picture must overwrite width and height to match it.
Json deviceRequest(const QString &fileId, const QString &address, const QString &eventcode, int copies = 1)
{
    Json photo = Json::object();
    photo["id"] = fileId.toStdString();
    photo["file_id"] = fileId.toStdString();
    photo["address"] = address.toStdString();
    photo["strip"] = false;
    photo["copies"] = copies;
    photo["width"] = 1200;
    photo["height"] = 1800;
    photo["eventcode"] = eventcode.toStdString();
    photo["image_type"] = "photo";
    return photo;
}

// The id joins host and port with an underscore, the same form that discovery gives its devices.
// With autoRemove set, a device that refuses connections leaves the list; without it, the device
// stays.
Device deviceOf(const FakeCompanionDevice &fake, const QString &name, bool autoRemove = true)
{
    Device device;
    device.id = fake.host() + QLatin1Char('_') + QString::number(fake.port());
    device.name = name;
    device.host = fake.host();
    device.port = fake.port();
    device.autoRemove = autoRemove;
    return device;
}

// A photo of one colour, so that a print shows whose pixels it carries.
QByteArray jpegIn(int w, int h, QColor colour)
{
    // A format without transparency, since JPEG stores none. The encoding is lossy, so the colours
    // are later compared through near() and not for equality.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return imageBytes(image, "JPEG");
}

// The colour in the middle of a captured print.
QColor printedColour(const CapturedJob &job)
{
    // The middle is sampled so that margins or cropping at the edges do not matter. Data that does
    // not decode gives an invalid colour whose channels read as zero, which matches neither of the
    // test colours.
    const QImage printed = QImage::fromData(job.data(), "PNG");
    return printed.isNull() ? QColor() : printed.pixelColor(printed.width() / 2, printed.height() / 2);
}

// Allows each channel to drift by up to 23 for JPEG and print conversion. The red used below (210,
// 30, 30) and the blue (30, 60, 210) differ by 180 in the red channel, so they cannot be confused.
bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
}

// Every file below the folder, as paths relative to it.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    // Hidden files are included so that a leftover temporary file with a leading dot would show up
    // too.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
    files.sort();
    return files;
}

// Port 0 lets the system pick a free port. The server is destroyed on return, so nothing of ours
// listens there any more and a connection attempt is refused.
int freeClosedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

// --- lifecycle -------------------------------------------------------------------------------

TEST(PhotoLifecycle, TheAutoDeleteSettingIsReadAndWrittenBack)
{
    // In stored, no value means that the record is absent, which is a different case from a record
    // with an unknown text. The written member is the text expected back in the database.
    struct Case {
        std::optional<std::string> stored;
        AutoDeleteInterval expected;
        const char *written;
    };
    // A missing record and an unreadable one both fall back to one week, and the fallback is
    // written to the store as well.
    const Case cases[] = {
        {std::nullopt, AutoDeleteInterval::oneWeek, "oneWeek"},
        {"bogus", AutoDeleteInterval::oneWeek, "oneWeek"},
        {"oneDay", AutoDeleteInterval::oneDay, "oneDay"},
        {"never", AutoDeleteInterval::never, "never"},
    };
    // Numbers the rigs, so each case works on a database of its own.
    int n = 0;
    for (const Case &c : cases) {
        PhotoRig rig(QStringLiteral("setting-%1").arg(n++), Json::object(), false);
        if (c.stored)
            await(rig.db->put(db::mainStore, autoDeleteIntervalKey, Json(*c.stored)));
        // The stored value has to be in place before this call, because the controller takes up
        // the setting while it is being made.
        PhotoController &photos = rig.make();
        EXPECT_EQ(photos.autoDeleteInterval.get(), c.expected);
        // The write may come after the controller is ready, so it is polled. The result of the
        // wait is ignored on purpose: the check that follows makes the same comparison and prints
        // the value if it fails.
        waitUntil([&] { return *rig.record(db::mainStore, autoDeleteIntervalKey) == Json(c.written); }, 2s);
        EXPECT_EQ(*rig.record(db::mainStore, autoDeleteIntervalKey), Json(c.written));
        // A change made through the property must reach the store without any further call.
        photos.autoDeleteInterval.set(AutoDeleteInterval::oneMonth);
        waitUntil([&] { return *rig.record(db::mainStore, autoDeleteIntervalKey) == Json("oneMonth"); }, 2s);
        EXPECT_EQ(*rig.record(db::mainStore, autoDeleteIntervalKey), Json("oneMonth"));
    }
    EXPECT_EQ(displayName(AutoDeleteInterval::threeDays), QStringLiteral("3 Days"));
    // 30 days of 86,400 seconds make 2,592,000. The never setting has no age at all, not a very
    // large one.
    EXPECT_EQ(ageSeconds(AutoDeleteInterval::oneMonth), 2'592'000);
    EXPECT_EQ(ageSeconds(AutoDeleteInterval::never), std::nullopt);
}

TEST(PhotoLifecycle, PollIntervalsComeFromTheRemoteConfiguration)
{
    // With an empty configuration object the built-in intervals apply.
    PhotoRig plain(QStringLiteral("intervals-default"), Json::object(), false);
    PhotoController &a = plain.make();
    EXPECT_EQ(a.devicePollInterval(), 2000ms);
    EXPECT_EQ(a.cloudPollInterval(), 3000ms);
    EXPECT_EQ(a.externalPollInterval(), 5000ms);

    // The configured numbers are plain milliseconds, and each of the three keys replaces its own
    // default.
    PhotoRig tuned(QStringLiteral("intervals-tuned"),
                   Json::parse(R"({"devicePollInterval":700,"cloudPollInterval":900,"externalPollInterval":1100})"), false);
    PhotoController &b = tuned.make();
    EXPECT_EQ(b.devicePollInterval(), 700ms);
    EXPECT_EQ(b.cloudPollInterval(), 900ms);
    EXPECT_EQ(b.externalPollInterval(), 1100ms);
}

TEST(PhotoLifecycle, ATickIsSkippedWhileThePreviousOneOfItsKindRuns)
{
    PhotoRig rig(currentTestName(), Json::object(), false);
    FakeCompanionDevice device;
    // The device answers slowly, so the first tick is still running when the second comes.
    device.server().route("GET", QStringLiteral("/print"), [](const HttpRequest &) {
        // The 800 ms delay keeps the first tick suspended long enough for the second call to
        // arrive while it is running.
        HttpResponse r = HttpResponse::json(R"({"timestamp":5,"requests":[]})");
        r.delayMs = 800;
        return r;
    });
    const Device entry = deviceOf(device, QStringLiteral("slow-cam"));
    rig.devices->add(entry);
    // Checked up front, since the request count further down only means something if the poll
    // covers this device.
    ASSERT_TRUE(rig.devices->isEnabled(entry));
    PhotoController &photos = rig.make();

    bool firstDone = false;
    // The closure outlives the coroutine it starts (its captures live in the closure).
    auto runFirst = [&]() -> QCoro::Task<void> {
        co_await photos.pollDevices();
        firstDone = true;
    };
    // A QCoro task starts running as soon as it is called and returns at its first suspension. The
    // polling flag is therefore already set on the next line, without the event loop having run.
    auto first = runFirst();
    EXPECT_TRUE(photos.isPollingDevices.get());
    await(photos.pollDevices());  // returns at once
    // The second call has been awaited to its end while the first is still open, so it was skipped
    // and not queued behind it.
    EXPECT_FALSE(firstDone);
    ASSERT_TRUE(waitUntil([&] { return firstDone; }, 5s));
    EXPECT_FALSE(photos.isPollingDevices.get());
    // A single request for two calls: the skipped tick never reached the device.
    EXPECT_EQ(device.server().requestsTo(QStringLiteral("/print")).size(), 1);

    // A failing tick still clears its flag.
    device.server().shutdown();
    // With the server gone the request fails. If the flag stayed set on that path, every later
    // tick would be skipped as if one were still running.
    await(photos.pollDevices());
    EXPECT_FALSE(photos.isPollingDevices.get());
}

TEST(PhotoLifecycle, DisposeStopsTheTimersAndTheFirstAutoDelete)
{
    // The live run is the control: it shows that the photo really would be deleted, which gives
    // meaning to its survival in the disposed run.
    for (const bool dispose : {false, true}) {
        PhotoRig rig(QStringLiteral("dispose-%1").arg(dispose), Json::object(), false);
        await(rig.db->put(db::mainStore, autoDeleteIntervalKey, Json("oneDay")));
        Json old = makePhoto(QStringLiteral("old"), QString(), 10, 10).toMap();
        // Two days in microseconds, 2 × 86,400,000,000, which is past the one-day limit stored
        // above.
        old["timestamp"] = nowMicros() - 2LL * 86'400'000'000LL;
        await(rig.db->put(photosStore, QStringLiteral("old"), old));

        PhotoController::Options options;
        // Brings the first run forward to 200 ms. The disposed case then waits 600 ms, three times
        // the delay, before looking.
        options.firstAutoDeleteDelay = 200ms;
        PhotoController &photos = rig.make(options);
        // Must come before the 200 ms are over, while the first run is still only scheduled.
        if (dispose)
            photos.dispose();
        // Live, the first auto-delete comes in its own time; disposed, it never comes, well
        // past its delay.
        if (dispose)
            waitUntil([] { return false; }, 600ms);
        else
            waitUntil([&] { return rig.record(photosStore, QStringLiteral("old")) == nullptr; });
        // One comparison serves both runs: the record exists exactly when the controller was
        // disposed.
        EXPECT_EQ(rig.record(photosStore, QStringLiteral("old")) != nullptr, dispose) << "disposed: " << dispose;
        EXPECT_EQ(photos.isDisposed(), dispose);
    }
}

// --- auto-delete -----------------------------------------------------------------------------

TEST(AutoDelete, RemovesOnlyWhatIsOlderThanTheAgeWithItsFile)
{
    PhotoRig rig(currentTestName(), Json::object(), false);
    // A fixed clock makes the ages exact to the second, however long the test itself takes.
    const qint64 now = 1'800'000'000'000'000LL;
    PhotoController::Options options = PhotoRig::quiet();
    options.clockMicros = [now] { return now; };
    await(rig.db->put(db::mainStore, autoDeleteIntervalKey, Json("oneDay")));
    PhotoController &photos = rig.make(options);

    const QString folder = rig.dataFolder + QStringLiteral("/EVT1");
    QDir().mkpath(folder);
    const QString mirror = freshDir(QStringLiteral("mirror-autodelete"));
    struct Stored {
        QString fileId;
        QString eventcode;
        qint64 ageSeconds;
        bool goes;
    };
    // The limit is 86,400 seconds. The first two photos lie one second on either side of it, so an
    // error in the unit or in the comparison shows; the third belongs to another event.
    const Stored stored[] = {
        {QStringLiteral("older"), QStringLiteral("EVT1"), 86'401, true},
        {QStringLiteral("younger"), QStringLiteral("EVT1"), 86'399, false},
        {QStringLiteral("other-event"), QStringLiteral("EVT2"), 90'000, true},
    };
    for (const Stored &s : stored) {
        // All three files lie in the EVT1 folder, even the one recorded under EVT2, so the file to
        // delete has to be found from the photo's path and not from its event code.
        const QString path = writePhotoFile(folder + QLatin1Char('/') + s.fileId + QStringLiteral(".jpg"), 20, 20);
        QFile::copy(path, mirror + QLatin1Char('/') + s.fileId + QStringLiteral(".jpg"));
        Photo photo = makePhoto(s.fileId, path, 20, 20);
        photo.eventcode = s.eventcode;
        Json map = photo.toMap();
        // Timestamps are in microseconds: an age of 86,401 seconds puts this one 86,401,000,000
        // before the fixed clock.
        map["timestamp"] = now - s.ageSeconds * 1'000'000LL;
        await(rig.db->put(photosStore, s.fileId, map));
        // Seeds the in-memory set of known ids, which must lose exactly the ids of the photos that
        // are deleted.
        photos.cloudFileIds[s.eventcode].insert(s.fileId);
    }
    // The record starts with two photos, the older and the younger one of EVT1, so the count must
    // read 1 after the run.
    await(rig.db->put(eventsStore, QStringLiteral("EVT1"),
                      Json::parse(R"({"eventcode":"EVT1","name":"One","photos":2,"lastPhoto":1700000000000})")));

    log::ScopedLogCapture logs;
    await(photos.runAutoDelete());
    for (const Stored &s : stored) {
        EXPECT_EQ(rig.record(photosStore, s.fileId) == nullptr, s.goes) << s.fileId.toStdString();
        EXPECT_EQ(QFile::exists(folder + QLatin1Char('/') + s.fileId + QStringLiteral(".jpg")), !s.goes);
        EXPECT_TRUE(QFile::exists(mirror + QLatin1Char('/') + s.fileId + QStringLiteral(".jpg")));  // copies stay
        EXPECT_EQ(photos.cloudFileIds[s.eventcode].contains(s.fileId), !s.goes);
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("[auto-delete] Found 2 photo(s) older than 1 Day")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[auto-delete] Deleted 2 photo(s)")));
    EXPECT_EQ((*rig.record(eventsStore, QStringLiteral("EVT1")))["photos"], 1);
    // The event folder itself stays; only files of deleted photos are removed from it.
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(rig.record(eventsStore, QStringLiteral("EVT2")), nullptr);  // no record made for it

    // Never deletes nothing and says nothing.
    logs.clear();
    photos.autoDeleteInterval.set(AutoDeleteInterval::never);
    // The same controller runs again, now without an age limit, and the remaining photo must
    // survive.
    await(photos.runAutoDelete());
    EXPECT_FALSE(logs.contains(QStringLiteral("[auto-delete]")));
    EXPECT_NE(rig.record(photosStore, QStringLiteral("younger")), nullptr);
}

// --- downloads -------------------------------------------------------------------------------

TEST(Downloads, NamesStatusesAndTheCopyFolder)
{
    PhotoRig rig(currentTestName(), Json::object(), false);
    FakeHttpServer peer;
    const QByteArray jpeg = jpegOf(30, 20);
    // Neither the path nor the name requested for it has a suffix, so only the content type can
    // supply one.
    peer.route("GET", QStringLiteral("/a"), [&](const HttpRequest &) { return HttpResponse::text(jpeg, "image/jpeg"); });
    peer.route("GET", QStringLiteral("/b.png"), [&](const HttpRequest &) { return HttpResponse::text(jpeg, "image/jpeg"); });
    // An empty content type leaves nothing to derive a suffix from, which leads to the .bin case
    // below.
    peer.route("GET", QStringLiteral("/bin"), [&](const HttpRequest &) { return HttpResponse::text(jpeg, QByteArray()); });
    peer.route("GET", QStringLiteral("/gone"), [](const HttpRequest &) { return HttpResponse::json("{}", 404); });
    peer.route("GET", QStringLiteral("/empty"), [](const HttpRequest &) { return HttpResponse::text({}, "image/jpeg"); });
    peer.route("GET", QStringLiteral("/slow"), [&](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(jpeg, "image/jpeg");
        // Three times the download timeout of 500 ms set below, so the answer cannot arrive in
        // time.
        r.delayMs = 1500;
        return r;
    });
    // 300,000 bytes against a limit of 200,000; a body that is too large must be dropped, not cut
    // off and kept.
    peer.route("GET", QStringLiteral("/huge"), [](const HttpRequest &) {
        return HttpResponse::text(QByteArray(300'000, 'x'), "image/jpeg");
    });
    PhotoController::Options options = PhotoRig::quiet();
    options.downloadTimeout = 500ms;
    options.maxDownloadBytes = 200'000;
    PhotoController &photos = rig.make(options);
    const QString event = rig.dataFolder + QStringLiteral("/EVT1/");

    struct Case {
        const char *path;
        const char *name;
        std::optional<QString> expected;  // file name in the event folder
    };
    // A name without a suffix gets one from the content type. A name that has one keeps it, even
    // kept.png with JPEG content. Names that end in ".." have no usable last component and are
    // refused although the server would deliver the file.
    const Case cases[] = {
        {"/a", "shot", QStringLiteral("shot.jpg")},
        {"/b.png", "kept.png", QStringLiteral("kept.png")},
        {"/bin", "raw", QStringLiteral("raw.bin")},
        {"/a", "dir/inner/name.jpg", QStringLiteral("name.jpg")},  // only the last component counts
        {"/gone", "gone.jpg", std::nullopt},
        {"/empty", "empty.jpg", std::nullopt},
        {"/slow", "slow.jpg", std::nullopt},
        {"/huge", "huge.jpg", std::nullopt},
        {"/a", "..", std::nullopt},
        {"/a", "x/..", std::nullopt},
    };
    for (const Case &c : cases) {
        log::ScopedLogCapture logs;
        const auto path = await(photos.downloadPhoto(peer.url(QString::fromLatin1(c.path)), QString::fromLatin1(c.name),
                                                     QStringLiteral("EVT1")));
        if (c.expected) {
            // Fatal on mismatch, because the next line dereferences the path.
            ASSERT_EQ(path, event + *c.expected) << c.name;
            EXPECT_EQ(fileBytes(*path), jpeg);
        } else {
            EXPECT_EQ(path, std::nullopt) << c.name;
        }
        // Two messages are expected for one failure: one with the bare status and one with the
        // reason for the failed download.
        if (QLatin1String(c.path) == QLatin1String("/gone")) {
            EXPECT_TRUE(logs.contains(QStringLiteral("Download failed with status 404: ")));
            EXPECT_TRUE(logs.contains(QStringLiteral("Photo download failed: HTTP 404")));
        }
    }
    // Failures leave nothing behind under any name, and nothing lands outside the event folder.
    EXPECT_EQ(filesBelow(event), (QStringList{"kept.png", "name.jpg", "raw.bin", "shot.jpg"}));
    // The event code becomes a folder name, so it needs the same protection as the file name; both
    // of these codes would lead out of the data folder.
    EXPECT_EQ(await(photos.downloadPhoto(peer.url(QStringLiteral("/a")), QStringLiteral("x.jpg"), QStringLiteral("../up"))),
              std::nullopt);
    EXPECT_EQ(await(photos.downloadPhoto(peer.url(QStringLiteral("/a")), QStringLiteral("x.jpg"), QStringLiteral(".."))),
              std::nullopt);
    // The place where the code ".." would have put the file. The next check covers the data folder
    // itself.
    EXPECT_FALSE(QFile::exists(rig.dataFolder + QStringLiteral("/../x.jpg")));
    EXPECT_FALSE(QFile::exists(rig.dataFolder + QStringLiteral("/x.jpg")));
}

TEST(Downloads, TheCopyFolderNeverCostsTheDownload)
{
    PhotoRig rig(currentTestName(), Json::object(), false);
    FakeHttpServer peer;
    const QByteArray jpeg = jpegOf(30, 20);
    peer.route("GET", QStringLiteral("/a.jpg"), [&](const HttpRequest &) { return HttpResponse::text(jpeg, "image/jpeg"); });
    PhotoController &photos = rig.make();
    const QString mirror = freshDir(QStringLiteral("mirror-ok"));

    struct Case {
        std::optional<QString> mirrorPath;
        bool copyExpected;
    };
    // In order: a folder that exists, one that does not, an empty path, and no record at all. Only
    // the first yields a copy, and all four must still return the download.
    const Case cases[] = {
        {mirror, true},
        {mirror + QStringLiteral("/missing"), false},  // not created; the download still stands
        {QString(), false},
        {std::nullopt, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The copy folder is configured per event, so a new code for each case keeps the settings
        // apart.
        const QString code = QStringLiteral("M%1").arg(n++);
        if (c.mirrorPath)
            await(rig.db->put(db::mainStore, PhotoSettings::mirrorPathKey(code), Json(c.mirrorPath->toStdString())));
        // Removes the copy made by an earlier case, which would otherwise be taken for one made by
        // this case.
        QFile::remove(mirror + QStringLiteral("/a.jpg"));
        const auto path = await(photos.downloadPhoto(peer.url(QStringLiteral("/a.jpg")), QStringLiteral("a.jpg"), code));
        ASSERT_TRUE(path.has_value()) << code.toStdString();
        EXPECT_EQ(fileBytes(*path), jpeg);
        EXPECT_EQ(fileBytes(mirror + QStringLiteral("/a.jpg")) == jpeg, c.copyExpected) << code.toStdString();
        EXPECT_FALSE(QFileInfo::exists(mirror + QStringLiteral("/missing")));
    }
}

// --- the device poll -------------------------------------------------------------------------

class DevicePoll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rig = std::make_unique<PhotoRig>(currentTestName());
        // Outside the CUPS fixture no printer is selected, and the tests then check printing only
        // through the log, where they check it at all.
        if (underCups())
            ASSERT_TRUE(rig->selectPrinter());
        device.setEvent(QStringLiteral("Booth"), QStringLiteral("BOOTH1"));
        entry = deviceOf(device, QStringLiteral("booth-cam"));
        // The device is listed here, but the controller is left to each test, which can first
        // prepare the database or the queue.
        rig->devices->add(entry);
    }

    // Registers both the picture and the request for it. A request without its file is a failed
    // download, which one test below produces by calling queuePrint alone.
    void queue(const QString &fileId, int copies = 1)
    {
        // The last part of the address becomes the stored file name: p1 is served from
        // /DCIM/p1.jpg and ends up as p1.jpg in the BOOTH1 folder.
        const QString address = QStringLiteral("/DCIM/") + fileId + QStringLiteral(".jpg");
        device.addPhotoFile(address, jpegOf(1200, 1800), "image/jpeg");
        device.queuePrint(deviceRequest(fileId, address, QStringLiteral("BOOTH1"), copies));
    }

    std::unique_ptr<PhotoRig> rig;
    FakeCompanionDevice device;
    Device entry;
};

TEST_F(DevicePoll, TheFirstContactStoresWithoutPrintingThenNewPhotosPrint)
{
    PhotoController &photos = rig->make();
    queue(QStringLiteral("p1"));
    queue(QStringLiteral("p2"));
    log::ScopedLogCapture logs;
    // No cursor is stored for this device yet, so everything it already holds counts as old and is
    // saved without being printed.
    await(photos.pollDevices());

    for (const char *id : {"p1", "p2"}) {
        const db::Value stored = rig->record(photosStore, QString::fromLatin1(id));
        ASSERT_NE(stored, nullptr) << id;
        const Photo photo = Photo::fromMap(*stored);
        EXPECT_EQ(photo.source, PhotoSource::vantalink);
        EXPECT_EQ(photo.path, rig->dataFolder + QStringLiteral("/BOOTH1/") + QString::fromLatin1(id) + QStringLiteral(".jpg"));
        EXPECT_TRUE(QFile::exists(*photo.path));
    }
    EXPECT_FALSE(logs.contains(QStringLiteral("[device] Autoprinting")));
    // The cursor is kept under the device's name, not its id, and takes the value the device
    // reported.
    EXPECT_EQ((*rig->record(deviceCursorStore, QStringLiteral("booth-cam")))["timestamp"], device.cursor());
    EXPECT_NE(rig->record(eventsStore, QStringLiteral("BOOTH1")), nullptr);  // made from the device's "event"

    // The cursor now exists, so this photo is new since the last contact and is printed with the
    // requested two copies.
    queue(QStringLiteral("p3"), 2);
    await(photos.pollDevices());
    EXPECT_TRUE(logs.contains(QStringLiteral("[device] Autoprinting: 2 copies")));
    const auto requests = device.server().requestsTo(QStringLiteral("/print"));
    ASSERT_EQ(requests.size(), 2);
    // The first request carries no timestamp at all; that is how the device is asked for
    // everything.
    EXPECT_EQ(requests[0].query.hasQueryItem(QStringLiteral("timestamp")), false);
    // The fake starts at 1000 and moves on by one for each queued print, so after p1 and p2 the
    // next request asks from 1002.
    EXPECT_EQ(requests[1].query.queryItemValue(QStringLiteral("timestamp")), QStringLiteral("1002"));
    if (underCups()) {
        // One job with a copy count of 2, not two jobs, and none for the two photos stored at
        // first contact.
        const auto jobs = waitForCapturedJobs(photoQueue, 1);
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_EQ(jobs[0].copies, 2);
    }
}

TEST_F(DevicePoll, SameNamedPhotosEachKeepTheirOwnFileAndPrintTheirOwnPixels)
{
    PhotoController &photos = rig->make();
    await(photos.pollDevices());  // first contact: the device is known from now on

    // The camera's counter rolled over into a new folder: two guests' photos named 001.jpg.
    const QColor red(210, 30, 30);
    const QColor blue(30, 60, 210);
    // The pictures differ in both colour and orientation. The stored files can be told apart by
    // their size and the prints by their colour.
    device.addPhotoFile(QStringLiteral("/DCIM/100CANON/001.jpg"), jpegIn(1200, 1800, red), "image/jpeg");
    device.addPhotoFile(QStringLiteral("/DCIM/101CANON/001.jpg"), jpegIn(1800, 1200, blue), "image/jpeg");
    device.queuePrint(deviceRequest(QStringLiteral("g1"), QStringLiteral("/DCIM/100CANON/001.jpg"), QStringLiteral("BOOTH1")));
    Json landscape = deviceRequest(QStringLiteral("g2"), QStringLiteral("/DCIM/101CANON/001.jpg"), QStringLiteral("BOOTH1"));
    // The request has to state the real landscape size, since deviceRequest fills in portrait.
    landscape["width"] = 1800;
    landscape["height"] = 1200;
    device.queuePrint(landscape);
    await(photos.pollDevices());

    const Photo first = Photo::fromMap(*rig->record(photosStore, QStringLiteral("g1")));
    const Photo second = Photo::fromMap(*rig->record(photosStore, QStringLiteral("g2")));
    const QString folder = rig->dataFolder + QStringLiteral("/BOOTH1/");
    EXPECT_EQ(first.path, folder + QStringLiteral("001.jpg"));  // the name, while free
    // The name is already taken by the first photo, so the second gets a number before its suffix
    // and the first file is not overwritten.
    EXPECT_EQ(second.path, folder + QStringLiteral("001-2.jpg"));
    EXPECT_EQ(QImage(*first.path).size(), QSize(1200, 1800));
    EXPECT_EQ(QImage(*second.path).size(), QSize(1800, 1200));

    if (underCups()) {
        // Jobs are expected in the order in which the photos were queued, red before blue.
        const auto jobs = waitForCapturedJobs(photoQueue, 2);
        ASSERT_EQ(jobs.size(), 2);
        EXPECT_TRUE(near(printedColour(jobs[0]), red)) << printedColour(jobs[0]).name().toStdString();
        EXPECT_TRUE(near(printedColour(jobs[1]), blue)) << printedColour(jobs[1]).name().toStdString();
    }

    // Deleting one photo removes its own file only.
    await(photos.deletePhoto(first));
    EXPECT_FALSE(QFile::exists(*first.path));
    EXPECT_TRUE(QFile::exists(*second.path));
}

TEST_F(DevicePoll, PhotosThatShareAFileFromBeforeKeepItUntilTheLastGoes)
{
    // Two records an earlier version stored under one file: each keeps its path, and the file
    // stays while a photo still names it.
    PhotoController &photos = rig->make();
    const QString shared = rig->dataFolder + QStringLiteral("/BOOTH1/001.jpg");
    QDir().mkpath(rig->dataFolder + QStringLiteral("/BOOTH1"));
    QFile file(shared);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(jpegOf(120, 180));
    file.close();
    for (const char *id : {"old1", "old2"}) {
        // The request has the members of a photo record apart from the path, so it can stand in
        // for a stored photo once that is added.
        Json map = deviceRequest(QString::fromLatin1(id), QStringLiteral("/DCIM/001.jpg"), QStringLiteral("BOOTH1"));
        map["path"] = shared.toStdString();
        await(rig->db->put(photosStore, QString::fromLatin1(id), map));
    }
    // old2 still names the file, so only the record of old1 may go.
    await(photos.deletePhoto(Photo::fromMap(*rig->record(photosStore, QStringLiteral("old1")))));
    EXPECT_TRUE(QFile::exists(shared));
    EXPECT_EQ(Photo::fromMap(*rig->record(photosStore, QStringLiteral("old2"))).path, shared);
    // No record refers to the file any longer, so this deletion has to remove it; otherwise it
    // would stay on disk for good.
    await(photos.deletePhoto(Photo::fromMap(*rig->record(photosStore, QStringLiteral("old2")))));
    EXPECT_FALSE(QFile::exists(shared));
}

TEST_F(DevicePoll, AnEmptyFirstAnswerSetsTheCursorAndAFailedDownloadIsNotAskedForAgain)
{
    PhotoController &photos = rig->make();
    await(photos.pollDevices());
    // Even an answer without photos stores the cursor, here the fake's starting value of 1000.
    // From then on the device counts as known.
    EXPECT_EQ((*rig->record(deviceCursorStore, QStringLiteral("booth-cam")))["timestamp"], 1000);
    // The cursor is also held in memory and must agree with the stored one.
    EXPECT_EQ(photos.deviceCursors.value(QStringLiteral("booth-cam")), 1000);

    // The first photo's file is missing on the device; the second downloads.
    device.queuePrint(deviceRequest(QStringLiteral("lost"), QStringLiteral("/DCIM/lost.jpg"), QStringLiteral("BOOTH1")));
    queue(QStringLiteral("found"));
    log::ScopedLogCapture logs;
    await(photos.pollDevices());
    EXPECT_TRUE(logs.contains(QStringLiteral("[device] FAILED to download photo lost")));
    EXPECT_EQ(rig->record(photosStore, QStringLiteral("lost")), nullptr);
    EXPECT_NE(rig->record(photosStore, QStringLiteral("found")), nullptr);
    // Two prints were queued, so the cursor moves from 1000 to 1002 although one download failed.
    // The lost photo lies behind the cursor now, and one bad file cannot block the queue.
    EXPECT_EQ((*rig->record(deviceCursorStore, QStringLiteral("booth-cam")))["timestamp"], 1002);
    EXPECT_TRUE(logs.contains(QStringLiteral("[device] Autoprinting: 1 copies")));  // the device was known
}

TEST_F(DevicePoll, BadPeerDataIsSkippedAndAGoneDeviceLeavesTheList)
{
    PhotoController &photos = rig->make();
    // Hostile event codes and file names: logged, skipped, nothing written outside.
    device.addPhotoFile(QStringLiteral("/a.jpg"), jpegOf(10, 10), "image/jpeg");
    // An event code with path parts, which would lead out of the data folder if it were used as a
    // folder name.
    device.queuePrint(deviceRequest(QStringLiteral("h1"), QStringLiteral("/a.jpg"), QStringLiteral("../../escape")));
    // The address supplies the file name, and ".." is not one.
    device.queuePrint(deviceRequest(QStringLiteral("h2"), QStringLiteral(".."), QStringLiteral("BOOTH1")));
    Json wrongType = deviceRequest(QStringLiteral("h3"), QStringLiteral("/a.jpg"), QStringLiteral("BOOTH1"));
    // An array where a number belongs, so reading the request itself has to fail for this entry.
    wrongType["copies"] = Json::array();
    device.queuePrint(wrongType);
    // Queued last, so it is stored only if none of the three bad entries before it ends the
    // processing of the batch.
    queue(QStringLiteral("ok1"));
    await(photos.pollDevices());
    EXPECT_EQ(rig->record(photosStore, QStringLiteral("h1")), nullptr);
    EXPECT_EQ(rig->record(photosStore, QStringLiteral("h2")), nullptr);
    EXPECT_EQ(rig->record(photosStore, QStringLiteral("h3")), nullptr);
    EXPECT_NE(rig->record(photosStore, QStringLiteral("ok1")), nullptr);
    const QStringList outside = filesBelow(QFileInfo(rig->dataFolder).absolutePath());
    EXPECT_FALSE(outside.contains(QStringLiteral("escape/a.jpg")));

    // An answer that is not the device's JSON is logged; the device stays and is asked again.
    device.server().route("GET", QStringLiteral("/print"), [](const HttpRequest &) {
        return HttpResponse::text("<html>captive portal</html>", "text/html");
    });
    log::ScopedLogCapture logs;
    await(photos.pollDevices());
    // An answer that cannot be understood still shows that something is there, so it does not
    // remove the device as a refused connection would.
    EXPECT_EQ(rig->devices->devices.get().size(), 1);
    EXPECT_TRUE(std::any_of(logs.lines().begin(), logs.lines().end(),
                            [](const log::Line &l) { return l.origin == QLatin1String("@_pollDevice"); }));

    // A hand-entered device that refuses stays; a discovered one is removed.
    Device manual;
    manual.id = QStringLiteral("manual-127.0.0.1-1");
    manual.name = QStringLiteral("bench-cam");
    manual.host = QStringLiteral("127.0.0.2");
    // Nothing listens on this port, so the hand-entered device refuses just as the stopped fake
    // does. The two differ in autoRemove, and only that decides which one stays.
    manual.port = freeClosedPort();
    manual.autoRemove = false;
    rig->devices->add(manual);
    // Stops the fake, so the poll below is refused by both devices.
    device.server().shutdown();
    await(photos.pollDevices());
    QStringList names;
    for (const Device &d : rig->devices->devices.get())
        names << d.name;
    EXPECT_EQ(names, QStringList{QStringLiteral("bench-cam")});
}

// --- external sources ------------------------------------------------------------------------

class ExternalPoll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tls = makeTestTls(QStringLiteral("tls-") + currentTestName());
        // Skipping inside SetUp skips the test body too, so the tests can rely on the members that
        // are set further down.
        if (!tls)
            GTEST_SKIP() << "openssl could not make a test certificate";
        rig = std::make_unique<PhotoRig>(currentTestName());
        if (underCups())
            ASSERT_TRUE(rig->selectPrinter());
        source = std::make_unique<FakeHttpServer>(tls->server);
        // Keeps the body of every request for later checks and answers with whatever has been
        // submitted since the last one.
        source->route("POST", QStringLiteral("/submissions"), [this](const HttpRequest &r) {
            bodies.push_back(Json::parse(r.body.toStdString()));
            Json answer = Json::object();
            answer["submissions"] = pending;
            answer["serverTime"] = serverTime.toStdString();
            // Each submission is handed out once. A test that wants the same id delivered again
            // has to submit it again.
            pending = Json::array();
            return HttpResponse::json(QByteArray::fromStdString(answer.dump()));
        });
        // Any other path is answered with a valid 600x400 JPEG, so tests need no route for
        // ordinary pictures. The one exception carries the JPEG type but not JPEG content.
        source->fallback([this](const HttpRequest &r) {
            if (r.path == QLatin1String("/img/broken.jpg"))
                return HttpResponse::text("not an image", "image/jpeg");
            return HttpResponse::text(jpegOf(600, 400), "image/jpeg");
        });
        PhotoController::Options options = PhotoRig::quiet();
        // Makes the controller accept the certificate of the fake source, which no system
        // authority has signed.
        options.sslConfiguration = tls->client;
        photos = &rig->make(options);
    }

    // Adds a submission to the next answer. Without an address it points to a picture named after
    // the id, which the fallback route serves.
    void submit(const QString &id, const QString &image = {})
    {
        Json s = Json::object();
        s["id"] = id.toStdString();
        s["badgeImageUrl"] = (image.isEmpty() ? source->baseUrl() + QStringLiteral("/img/") + id + QStringLiteral(".jpg")
                                              : image)
                                 .toStdString();
        pending.push_back(s);
    }

    std::optional<TestTls> tls;
    std::unique_ptr<PhotoRig> rig;
    std::unique_ptr<FakeHttpServer> source;
    // Not owned here: the controller belongs to the rig and is valid only as long as the rig is.
    PhotoController *photos = nullptr;
    Json pending = Json::array();
    QString serverTime = QStringLiteral("t-1");
    std::vector<Json> bodies;
};

TEST_F(ExternalPoll, TheFirstBatchIsRecordedThenNewSubmissionsPrintOnce)
{
    const QString secret = QStringLiteral("s3cret-pass");
    await(photos->setExternalSource(QStringLiteral("EXT1"), true, secret, source->baseUrl() + QStringLiteral("/submissions")));
    await(rig->db->put(eventsStore, QStringLiteral("EXT1"), Json::parse(R"({"eventcode":"EXT1","name":"Ext"})")));

    // An empty first answer leaves the cursor null: the next batch is still a first batch.
    log::ScopedLogCapture logs;
    await(photos->pollExternalSources());
    // Nothing was received, so no point in time is recorded. If the cursor were set here, the
    // batch that follows would count as new and be printed.
    EXPECT_TRUE((*rig->record(externalSourcesStore, QStringLiteral("EXT1")))["since"].is_null());
    ASSERT_EQ(bodies.size(), 1u);
    // The first request has no since member at all, and a batch is limited to 50.
    EXPECT_EQ(bodies[0].dump(), Json::parse(R"({"password":"s3cret-pass","limit":50})").dump());

    submit(QStringLiteral("s1"));
    submit(QStringLiteral("s2"));
    submit(QStringLiteral("s3"));
    // The first batch with content: all three are downloaded and stored but not printed, as the
    // job count at the end confirms.
    await(photos->pollExternalSources());
    for (const char *id : {"s1", "s2", "s3"}) {
        const db::Value stored = rig->record(photosStore, QString::fromLatin1(id));
        ASSERT_NE(stored, nullptr) << id;
        const Photo photo = Photo::fromMap(*stored);
        EXPECT_EQ(photo.source, PhotoSource::external);
        EXPECT_EQ(photo.copies, 1);
        // The submission holds only an id and an address, so width and height can come only from
        // the downloaded picture.
        EXPECT_EQ(photo.width, 600);
        EXPECT_EQ(photo.height, 400);
    }
    // The source's own serverTime is stored as it came and sent back unchanged as since; it need
    // not be a readable time.
    EXPECT_EQ((*rig->record(externalSourcesStore, QStringLiteral("EXT1")))["since"], "t-1");

    serverTime = QStringLiteral("t-2");
    submit(QStringLiteral("s3"));  // already stored: not downloaded, not printed
    submit(QStringLiteral("s4"));
    // Empties the request log, so the counts below refer to this poll alone and not to the earlier
    // download of s3.
    source->clearRequests();
    await(photos->pollExternalSources());
    EXPECT_EQ(bodies.back()["since"], "t-1");
    EXPECT_EQ(source->requestsTo(QStringLiteral("/img/s3.jpg")).size(), 0);
    EXPECT_EQ(source->requestsTo(QStringLiteral("/img/s4.jpg")).size(), 1);
    EXPECT_EQ((*rig->record(externalSourcesStore, QStringLiteral("EXT1")))["since"], "t-2");
    if (underCups()) {
        // Only s4 is printed: s1 to s3 came with the first batch, and the repeated s3 is
        // recognised by its id.
        const auto jobs = waitForCapturedJobs(photoQueue, 1);
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_EQ(jobs[0].copies, 1);
        // Gives a wrongly printed second job one more second to appear before the jobs are counted
        // again.
        waitUntil([] { return false; }, 1s);
        EXPECT_EQ(capturedJobs(photoQueue).size(), 1);
    }
    // Covers all polls since the capture began, so the password must not turn up in any message.
    EXPECT_FALSE(logs.text().contains(secret));
}

TEST_F(ExternalPoll, SameNamedSubmissionsPrintTheirOwnPixels)
{
    await(photos->setExternalSource(QStringLiteral("EXT2"), true, QStringLiteral("pw"),
                                    source->baseUrl() + QStringLiteral("/submissions")));
    await(rig->db->put(eventsStore, QStringLiteral("EXT2"), Json::parse(R"({"eventcode":"EXT2","name":"Ext"})")));
    // Uses up the first batch. Without it the two badges below would be the first batch themselves
    // and would not be printed.
    submit(QStringLiteral("first-batch"));
    await(photos->pollExternalSources());  // the first batch is stored, not printed

    // Two guests' badges, both named badge.jpg by the source.
    const QColor red(210, 30, 30);
    const QColor blue(30, 60, 210);
    // The same file name under two folders with different pictures; a name clash on disk would
    // show as equal paths, sizes or colours.
    source->route("GET", QStringLiteral("/a/badge.jpg"), [&](const HttpRequest &) {
        return HttpResponse::text(jpegIn(1200, 1800, red), "image/jpeg");
    });
    source->route("GET", QStringLiteral("/b/badge.jpg"), [&](const HttpRequest &) {
        return HttpResponse::text(jpegIn(1800, 1200, blue), "image/jpeg");
    });
    serverTime = QStringLiteral("t-2");
    submit(QStringLiteral("badge-a"), source->baseUrl() + QStringLiteral("/a/badge.jpg"));
    submit(QStringLiteral("badge-b"), source->baseUrl() + QStringLiteral("/b/badge.jpg"));
    await(photos->pollExternalSources());

    const Photo a = Photo::fromMap(*rig->record(photosStore, QStringLiteral("badge-a")));
    const Photo b = Photo::fromMap(*rig->record(photosStore, QStringLiteral("badge-b")));
    ASSERT_TRUE(a.path && b.path);
    // Only the difference matters here; the exact name chosen for the second file is left open.
    EXPECT_NE(*a.path, *b.path);
    EXPECT_EQ(QImage(*a.path).size(), QSize(1200, 1800));
    EXPECT_EQ(QImage(*b.path).size(), QSize(1800, 1200));
    if (underCups()) {
        const auto jobs = waitForCapturedJobs(photoQueue, 2);
        ASSERT_EQ(jobs.size(), 2);
        EXPECT_TRUE(near(printedColour(jobs[0]), red)) << printedColour(jobs[0]).name().toStdString();
        EXPECT_TRUE(near(printedColour(jobs[1]), blue)) << printedColour(jobs[1]).name().toStdString();
    }
}

TEST_F(ExternalPoll, InsecureAndBrokenAddressesAreRefusedWithoutStarvingOthers)
{
    const QString good = source->baseUrl() + QStringLiteral("/submissions");
    // Keys in store order: A-plain (http), B-broken (does not parse), C-good.
    await(photos->setExternalSource(QStringLiteral("A-plain"), true, QStringLiteral("pw"),
                                    QStringLiteral("http://127.0.0.1:%1/submissions").arg(source->port())));
    // The bracket of the IPv6 host is never closed, so this does not parse as an address even
    // though it starts with https.
    await(photos->setExternalSource(QStringLiteral("B-broken"), true, QStringLiteral("pw"), QStringLiteral("https://[::1")));
    await(photos->setExternalSource(QStringLiteral("C-good"), true, QStringLiteral("pw"), good));
    await(photos->setExternalSource(QStringLiteral("D-off"), false, QStringLiteral("pw"), good));
    // Written straight to the store, because setExternalSource takes a password as an argument and
    // this entry must exist without one.
    await(rig->db->put(externalSourcesStore, QStringLiteral("E-nopass"),
                       Json::parse(QStringLiteral(R"({"url":"%1","enabled":true,"since":null})").arg(good).toStdString())));

    // The source itself is reached over HTTPS but points to a picture over plain HTTP; the rule
    // applies to picture addresses as well.
    submit(QStringLiteral("plain"), QStringLiteral("http://127.0.0.1:%1/img/plain.jpg").arg(source->port()));
    // Downloads without trouble but cannot be decoded, which is a different failure from a refused
    // address.
    submit(QStringLiteral("broken"), source->baseUrl() + QStringLiteral("/img/broken.jpg"));
    submit(QStringLiteral("fine"));
    log::ScopedLogCapture logs;
    // One poll goes through all five entries. The good source comes after two bad ones, so it is
    // reached only if those do not end the run.
    await(photos->pollExternalSources());

    EXPECT_TRUE(logs.contains(QStringLiteral("External source for A-plain rejected: not HTTPS")));
    EXPECT_TRUE(logs.contains(QStringLiteral("External photo rejected: not HTTPS (http://127.0.0.1:")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Failed to read image dimensions: ")));
    ASSERT_EQ(bodies.size(), 1u);  // only C-good was asked (D is off, E has no password)
    EXPECT_EQ(rig->record(photosStore, QStringLiteral("plain")), nullptr);
    ASSERT_NE(rig->record(photosStore, QStringLiteral("broken")), nullptr);
    // A picture that cannot be read is still recorded, with a width of 0, while the one over plain
    // HTTP gets no record.
    EXPECT_EQ((*rig->record(photosStore, QStringLiteral("broken")))["width"], 0);
    EXPECT_NE(rig->record(photosStore, QStringLiteral("fine")), nullptr);
}

TEST_F(ExternalPoll, ASourceAnsweringGarbageIsLoggedAndAskedAgain)
{
    await(photos->setExternalSource(QStringLiteral("G"), true, QStringLiteral("pw"), source->baseUrl() + QStringLiteral("/submissions")));
    int asked = 0;
    source->route("POST", QStringLiteral("/submissions"), [&](const HttpRequest &) {
        ++asked;
        // The first answer is valid JSON but an array where an object is expected; the second
        // fails at the HTTP level. The two take different error paths.
        return asked == 1 ? HttpResponse::json("[1,2]") : HttpResponse::json("{}", 503);
    });
    log::ScopedLogCapture logs;
    await(photos->pollExternalSources());
    await(photos->pollExternalSources());
    // The second request shows that the bad first answer neither removed the source nor left the
    // poll marked as running.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("External poll failed (503) for G")));
    EXPECT_FALSE(photos->isPollingExternal.get());
}

// --- what the views see ----------------------------------------------------------------------

TEST(PhotoViews, PropertiesAndOperationsReachTheViews)
{
    PhotoRig rig(currentTestName(), Json::object(), false);
    PhotoController &photos = rig.make();
    // Listens for the change signal that bindings in the views depend on; one accepted change must
    // emit it exactly once.
    QSignalSpy changed(&photos, &PhotoController::autoDeleteIntervalChanged);
    // The views set the choice by its text name, which has to be turned into the enum value.
    EXPECT_TRUE(photos.setProperty("autoDeleteInterval", QStringLiteral("threeDays")));
    EXPECT_EQ(photos.autoDeleteInterval.get(), AutoDeleteInterval::threeDays);
    EXPECT_EQ(changed.count(), 1);
    // The previous choice must stay, not the one-week default that an unknown stored text leads
    // to.
    photos.setProperty("autoDeleteInterval", QStringLiteral("fortnight"));  // not a choice: ignored
    EXPECT_EQ(photos.property("autoDeleteInterval").toString(), QStringLiteral("threeDays"));
    EXPECT_EQ(photos.property("autoDeleteIntervals").toList().size(), 5);

    Photo photo = makePhoto(QStringLiteral("v1"), writePhotoFile(rig.dataFolder + QStringLiteral("/v1.jpg"), 20, 30), 20, 30);
    ASSERT_TRUE(await(photos.addPhoto(photo)));
    // The list of photos follows the database with a delay, so it is polled after the photo has
    // been added.
    ASSERT_TRUE(waitUntil([&] { return photos.property("photos").toList().size() == 1; }, 3s));
    const QVariantMap shown = photos.property("photos").toList()[0].toMap();
    EXPECT_EQ(shown.value(QStringLiteral("file_id")).toString(), QStringLiteral("v1"));

    // Passes back the very map that the view was given, which therefore has to carry enough to
    // find both the record and the file. The work goes on after the call returns, and the returned
    // object reports its end.
    PendingOperation *op = photos.deletePhoto(shown);
    ASSERT_TRUE(waitUntil([&] { return !op->running(); }, 3s));
    // Once running() is false the result is final; only then are the record and the file checked.
    EXPECT_TRUE(op->ok()) << op->error().toStdString();
    EXPECT_EQ(rig.record(photosStore, QStringLiteral("v1")), nullptr);
    EXPECT_FALSE(QFile::exists(*photo.path));
}
