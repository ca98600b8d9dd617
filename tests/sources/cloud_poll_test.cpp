// The cloud poll against the local cloud service: the cursor and its batches, the auto-print
// rules, reprints, failed downloads and automatic unwatching; prints reach the private
// cupsd's capture backend when the test runs inside cupsd-fixture.

#include "photo_rig.h"

#include "fakes/fake_cloud_service.h"
#include "platform/log.h"

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using halvex::fakes::FakeCloudService;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

const QString email = QStringLiteral("booth@example.com");
const QString password = QStringLiteral("pw-1");
const QString code = QStringLiteral("gala24");

class CloudPoll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cloud.addAccount(email, password);
        cloud.addEvent(Json::parse(R"({"eventcode":"gala24","name":"Gala","created_at":"2024-04-01T00:00:00Z"})"));
        build(Json::object(), PhotoRig::quiet());
    }

    // The station over a fresh database, signed in and watching the event.
    void build(const Json &config, PhotoController::Options options)
    {
        if (rig)
            rig.reset();
        rig = std::make_unique<PhotoRig>(currentTestName(), config);
        if (underCups())
            ASSERT_TRUE(rig->selectPrinter());
        rig->signIn(cloud.baseUrl(), email, password);
        rig->api->toggleWatchingEvent(code);
        photos = &rig->make(std::move(options));
    }

    // The photo controller made again over the same database, as at a new start.
    void restartPhotos()
    {
        const PhotoController::Options options = photos->options();
        rig->photos->dispose();
        rig->photos.reset();
        photos = &rig->make(options);
    }

    // A listed photo whose image is at /images/<name>, there or not (yet).
    void addLatePhoto(int id, const QString &name, const QString &updatedAt)
    {
        Json photo = Json::object();
        photo["id"] = id;
        photo["imageUrl"] = (cloud.baseUrl() + QStringLiteral("/images/") + name).toStdString();
        photo["thumbUrl"] = "x";
        photo["file_id"] = QStringLiteral("f%1").arg(id).toStdString();
        photo["imagetype"] = "photo";
        photo["updated_at"] = updatedAt.toStdString();
        photo["metadata"] = Json::parse(R"({"copies":["1"]})");
        photo["metadata"]["print-timestamp"] = Json::array({updatedAt.toStdString()});
        cloud.addPhoto(code, photo);
    }

    // A listed photo; printAt is the metadata's print request time.
    void addPhoto(int id, const QString &updatedAt, std::optional<QString> printAt, std::optional<int> copies = 1,
                  const QString &type = QStringLiteral("photo"), bool cut = false)
    {
        const QString url = cloud.addImage(QStringLiteral("p%1.jpg").arg(id), jpegOf(1200, 1800), "image/jpeg");
        Json photo = Json::object();
        photo["id"] = id;
        photo["imageUrl"] = url.toStdString();
        photo["thumbUrl"] = url.toStdString();
        photo["file_id"] = QStringLiteral("f%1").arg(id).toStdString();
        // An empty "image_type" wins over "imagetype" (which the service filters on).
        photo["imagetype"] = type.isEmpty() ? "photo" : type.toStdString();
        if (type.isEmpty())
            photo["image_type"] = "";
        photo["updated_at"] = updatedAt.toStdString();
        Json metadata = Json::object();
        if (printAt)
            metadata["print-timestamp"] = Json::array({"2000-01-01T00:00:00Z", printAt->toStdString()});
        if (copies)
            metadata["copies"] = Json::array({std::to_string(*copies)});
        if (cut)
            metadata["cut"] = Json::array({"1"});
        photo["metadata"] = metadata;
        cloud.addPhoto(code, photo);
    }

    [[nodiscard]] Json cursor() const
    {
        const db::Value record = rig->record(cloudCursorStore, code);
        return record ? *record : Json();
    }

    FakeCloudService cloud;
    std::unique_ptr<PhotoRig> rig;
    PhotoController *photos = nullptr;
};

} // namespace

TEST_F(CloudPoll, TheFirstBatchIsStoredUnprintedAndTheNextOnePrints)
{
    addPhoto(1, QStringLiteral("2024-05-01T10:00:00.123456Z"), QStringLiteral("2024-05-01T10:00:00Z"));
    addPhoto(2, QStringLiteral("2024-05-01T10:00:01.5Z"), QStringLiteral("2024-05-01T10:00:01Z"), 1,
             QStringLiteral("layout"), true);
    log::ScopedLogCapture logs;
    await(photos->pollCloudEvents());

    const auto requests = cloud.server().requestsTo(QStringLiteral("/api/events/gala24/photos"));
    ASSERT_EQ(requests.size(), 1);
    EXPECT_FALSE(requests[0].target.contains("filter%5B1%5D"));
    EXPECT_TRUE(requests[0].target.contains("filter%5B0%5D=imagetype%2ConeOf%2Cphoto%2Cai-photo%2Clayout"));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + cloud.lastIssuedToken().toUtf8());
    ASSERT_NE(rig->record(photosStore, QStringLiteral("f1")), nullptr);
    const Photo strip = Photo::fromMap(*rig->record(photosStore, QStringLiteral("f2")));
    EXPECT_TRUE(strip.isStrip);
    EXPECT_EQ(strip.source, PhotoSource::cloud);
    EXPECT_EQ(strip.width, 1200);
    EXPECT_FALSE(logs.contains(QStringLiteral("[autoprint] PRINTING")));
    // The newest update time, to the microsecond, exactly as the cursor is stored.
    EXPECT_EQ(cursor()["timestamp"], "2024-05-01T10:00:01.500Z");
    EXPECT_EQ(cursor()["autoprintNextBatch"], true);
    EXPECT_FALSE(logs.text().contains(cloud.lastIssuedToken()));

    addPhoto(3, QStringLiteral("2024-05-01T10:05:00.000007Z"), QStringLiteral("2024-05-01T10:04:59Z"), 2);
    await(photos->setCloudAutoprintConfig(code, CloudAutoprintConfig({QStringLiteral("photo")}, 1)));
    await(photos->pollCloudEvents());
    const auto second = cloud.server().requestsTo(QStringLiteral("/api/events/gala24/photos"));
    ASSERT_EQ(second.size(), 2);
    EXPECT_TRUE(second[1].target.contains("filter%5B1%5D=updated_at%2CisGreater%2C2024-05-01T10%3A00%3A01.500Z"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[autoprint] PRINTING: 3 copies (2 base + 1 additional) of photo")));
    EXPECT_EQ(Photo::fromMap(*rig->record(photosStore, QStringLiteral("f3"))).copies, 2);
    EXPECT_EQ(cursor()["timestamp"], "2024-05-01T10:05:00.000007Z");
    if (underCups()) {
        const auto jobs = waitForCapturedJobs(photoQueue, 1);
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_EQ(jobs[0].copies, 3);
    }
}

TEST_F(CloudPoll, TheAutoPrintRules)
{
    // A cursor set by hand keeps the batch filtered but allowed to print.
    await(photos->eventSetQueryTimestamp(code, QDateTime::fromString(QStringLiteral("2024-01-01T00:00:00Z"), Qt::ISODate)));
    await(photos->setCloudAutoprintConfig(code, CloudAutoprintConfig({QStringLiteral("photo")}, 0)));
    struct Case {
        int id;
        const char *printAt;  // the update time is 12:00:00
        std::optional<int> copies;
        const char *type;
        const char *expected;
    };
    const Case cases[] = {
        {10, "2024-05-01T11:57:01Z", 1, "photo", "[autoprint] PRINTING: 1 copies"},     // 179 s before
        {11, "2024-05-01T11:57:00Z", 1, "photo", "BLOCKED: print-timestamp is 180s before updatedAt"},
        {12, "2024-05-01T12:30:00Z", 1, "", "[autoprint] PRINTING: 1 copies"},          // later; "" counts as photo
        {13, "2024-05-01T12:00:00Z", 1, "layout", "BLOCKED: imageType \"layout\" not enabled in cloudConfig"},
        {14, "2024-05-01T12:00:00Z", std::nullopt, "photo", "SKIPPED: total copies is 0"},
        {15, nullptr, 1, "photo", "WARNING: No print-timestamp metadata found!"},
    };
    for (const Case &c : cases) {
        addPhoto(c.id, QStringLiteral("2024-05-01T12:00:00Z"),
                 c.printAt ? std::optional<QString>(QString::fromLatin1(c.printAt)) : std::nullopt, c.copies,
                 QString::fromLatin1(c.type));
    }
    log::ScopedLogCapture logs;
    await(photos->pollCloudEvents());
    const QString all = logs.text();
    for (const Case &c : cases) {
        // The lines of one photo run from its "[autoprint] Photo <id> " line to the next photo's.
        const qsizetype from = all.indexOf(QStringLiteral("[autoprint] Photo %1 ").arg(c.id));
        ASSERT_GE(from, 0) << c.id;
        const qsizetype to = all.indexOf(QStringLiteral("[cloud_sync] Processing photo "), from);
        const QString lines = all.mid(from, to < 0 ? -1 : to - from);
        EXPECT_TRUE(lines.contains(QString::fromLatin1(c.expected))) << c.id << ": " << lines.toStdString();
    }
    if (underCups()) {
        EXPECT_EQ(waitForCapturedJobs(photoQueue, 2).size(), 2);
    }

    // With the switch off, photos are stored and nothing is said about printing.
    if (rig->print)
        rig->print->autoprint.set(false);
    addPhoto(16, QStringLiteral("2024-05-01T12:10:00Z"), QStringLiteral("2024-05-01T12:10:00Z"));
    logs.clear();
    await(photos->pollCloudEvents());
    EXPECT_NE(rig->record(photosStore, QStringLiteral("f16")), nullptr);
    EXPECT_FALSE(logs.contains(QStringLiteral("NOT PRINTING")));
    EXPECT_FALSE(logs.contains(QStringLiteral("[autoprint] PRINTING")));
}

TEST_F(CloudPoll, AFailedDownloadHoldsTheCursorAndARequestPrintsOnlyOnce)
{
    await(photos->eventSetQueryTimestamp(code, QDateTime::fromString(QStringLiteral("2024-01-01T00:00:00Z"), Qt::ISODate)));
    addPhoto(21, QStringLiteral("2024-05-01T12:00:00Z"), QStringLiteral("2024-05-01T12:00:00Z"));
    // The second photo's image is not there.
    Json missing = Json::object();
    missing["id"] = 22;
    missing["imageUrl"] = (cloud.baseUrl() + QStringLiteral("/images/missing.jpg")).toStdString();
    missing["thumbUrl"] = "x";
    missing["imagetype"] = "photo";
    missing["updated_at"] = "2024-05-01T12:00:01Z";
    cloud.addPhoto(code, missing);
    addPhoto(23, QStringLiteral("2024-05-01T12:00:02Z"), QStringLiteral("2024-05-01T12:00:02Z"));
    const Json before = cursor();

    log::ScopedLogCapture logs;
    await(photos->pollCloudEvents());
    EXPECT_NE(rig->record(photosStore, QStringLiteral("f21")), nullptr);
    EXPECT_EQ(rig->record(photosStore, QStringLiteral("22")), nullptr);
    EXPECT_NE(rig->record(photosStore, QStringLiteral("f23")), nullptr);
    EXPECT_EQ(cursor(), before);
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] NOT advancing timestamp — 1 download(s) failed")));
    EXPECT_EQ(logs.text().count(QStringLiteral("[autoprint] PRINTING")), 2);

    // The whole batch comes again; the photos already printed for this request are not printed again.
    logs.clear();
    await(photos->pollCloudEvents());
    await(photos->pollCloudEvents());
    EXPECT_EQ(cloud.server().requestsTo(QStringLiteral("/images/p21.jpg")).size(), 3);
    EXPECT_EQ(logs.text().count(QStringLiteral("[autoprint] PRINTING")), 0);
    EXPECT_EQ(logs.text().count(QStringLiteral("[reprint] Tracked reprint")), 0);

    // A fresh print request of a stored photo is a reprint and prints.
    addPhoto(21, QStringLiteral("2024-05-01T13:00:00Z"), QStringLiteral("2024-05-01T13:00:00Z"), 2);
    logs.clear();
    await(photos->pollCloudEvents());
    EXPECT_TRUE(logs.contains(QStringLiteral("[reprint] Tracked reprint for photo f21: 2 copies (2 base + 0 additional)")));
    EXPECT_EQ((*rig->record(photosStore, QStringLiteral("f21")))["last_reprint_copies"], 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("[autoprint] PRINTING: 2 copies")));
}

TEST_F(CloudPoll, APhotoThatKeepsFailingIsSkippedAndTheCursorMovesOn)
{
    await(photos->eventSetQueryTimestamp(code, QDateTime::fromString(QStringLiteral("2024-01-01T00:00:00Z"), Qt::ISODate)));
    addPhoto(31, QStringLiteral("2024-06-01T12:00:00Z"), std::nullopt);
    // The newest photo of the batch is the one whose image never comes.
    Json broken = Json::object();
    broken["id"] = 32;
    broken["imageUrl"] = (cloud.baseUrl() + QStringLiteral("/images/never.jpg")).toStdString();
    broken["thumbUrl"] = "x";
    broken["imagetype"] = "photo";
    broken["updated_at"] = "2024-06-01T12:00:05Z";
    cloud.addPhoto(code, broken);

    log::ScopedLogCapture logs;
    await(photos->pollCloudEvents());
    await(photos->pollCloudEvents());
    EXPECT_EQ(cursor()["timestamp"], "2024-01-01T00:00:00.000Z") << "two failed tries hold the cursor";
    EXPECT_FALSE(logs.contains(QStringLiteral("Skipped photo")));
    await(photos->pollCloudEvents());
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] Skipped photo 32 (fileId: 32) of gala24 after 3 failed tries")))
        << logs.text().toStdString();
    EXPECT_EQ(cursor()["timestamp"], "2024-06-01T12:00:05.000Z");

    // From then on the batch is not asked for again: nothing is downloaded twice more.
    await(photos->pollCloudEvents());
    await(photos->pollCloudEvents());
    EXPECT_EQ(cloud.server().requestsTo(QStringLiteral("/images/p31.jpg")).size(), 3);
    EXPECT_EQ(cloud.server().requestsTo(QStringLiteral("/images/never.jpg")).size(), 3);
    EXPECT_NE(rig->record(photosStore, QStringLiteral("f31")), nullptr);

    // A later photo still arrives.
    addPhoto(33, QStringLiteral("2024-06-01T12:01:00Z"), std::nullopt);
    await(photos->pollCloudEvents());
    EXPECT_NE(rig->record(photosStore, QStringLiteral("f33")), nullptr);
    EXPECT_EQ(cursor()["timestamp"], "2024-06-01T12:01:00.000Z");
}

// A photo listed before its image can be fetched (an upload still landing) is left out of
// its batch after its tries, so the cursor moves on, but it stays on the event's stored retry
// list: tried again on its own backoff, across a new start, it prints once the image is there;
// a photo whose image never comes is given up after a day.
TEST_F(CloudPoll, APhotoLeftOutIsTriedAgainFromItsStoredRetryListAndPrints)
{
    // The station's clock, moved by the test; events stay watched over the day it spans.
    qint64 clock = QDateTime::currentMSecsSinceEpoch() * 1000;
    PhotoController::Options options = PhotoRig::quiet();
    options.clockMicros = [&clock] { return clock; };
    build(Json::parse(R"({"cloudSyncMaxNoPhotosDuration": 864000000})"), options);
    const auto advance = [&clock](std::chrono::seconds by) { clock += qint64(by.count()) * 1'000'000; };
    const auto retries = [this] {
        const db::Value record = rig->record(cloudRetriesStore, code);
        return record && record->contains("photos") ? (*record)["photos"] : Json::array();
    };
    const auto imageRequests = [this](const QString &name) {
        return cloud.server().requestsTo(QStringLiteral("/images/") + name).size();
    };
    await(photos->eventSetQueryTimestamp(code, QDateTime::fromString(QStringLiteral("2024-01-01T00:00:00Z"), Qt::ISODate)));
    await(photos->setCloudAutoprintConfig(code, CloudAutoprintConfig({QStringLiteral("photo")}, 0)));
    addLatePhoto(41, QStringLiteral("late.jpg"), QStringLiteral("2024-06-01T12:00:00Z"));

    log::ScopedLogCapture logs;
    for (int i = 0; i < 3; ++i) {
        await(photos->pollCloudEvents());
        advance(3s);
    }
    // The first two failures are asked for again next poll, the third is not: it is left out.
    EXPECT_EQ(logs.text().count(QStringLiteral("FAILED to download photo 41 (photo) after ")), 3);
    EXPECT_EQ(logs.text().count(QStringLiteral("ms — will retry next poll")), 2);
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] Skipped photo 41 (fileId: f41) of gala24 after 3 failed tries: "
                                             "download failed; on the retry list, next try at ")))
        << logs.text().toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("(in 30 s)")));
    EXPECT_EQ(cursor()["timestamp"], "2024-06-01T12:00:00.000Z");
    ASSERT_EQ(retries().size(), 1u);
    EXPECT_EQ(retries()[0]["photo"]["file_id"], "f41");

    // Not tried before its time, even across a new start.
    await(photos->pollCloudEvents());
    EXPECT_EQ(imageRequests(QStringLiteral("late.jpg")), 3u);
    restartPhotos();
    advance(30s);
    logs.clear();
    await(photos->pollCloudEvents());
    EXPECT_EQ(imageRequests(QStringLiteral("late.jpg")), 4u);
    EXPECT_TRUE(logs.contains(QStringLiteral("retry 1 of the retry list failed; next try at "))) << logs.text().toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("(in 60 s)")));
    EXPECT_FALSE(logs.contains(QStringLiteral("will retry next poll")));
    EXPECT_EQ(retries()[0]["tries"], 1);

    // The image is there now; the photo comes in at its next try and prints, once.
    cloud.addImage(QStringLiteral("late.jpg"), jpegOf(1200, 1800), "image/jpeg");
    advance(30s);
    await(photos->pollCloudEvents());
    EXPECT_EQ(imageRequests(QStringLiteral("late.jpg")), 4u) << "tried before its time";
    EXPECT_EQ(rig->record(photosStore, QStringLiteral("f41")), nullptr);
    advance(31s);
    logs.clear();
    await(photos->pollCloudEvents());
    ASSERT_NE(rig->record(photosStore, QStringLiteral("f41")), nullptr) << logs.text().toStdString();
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] Photo 41 (fileId: f41) of gala24 came in on retry 2")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[autoprint] PRINTING: 1 copies")));
    EXPECT_EQ(retries().size(), 0u);
    EXPECT_EQ(rig->record(cloudRetriesStore, code), nullptr);
    advance(3600s);
    await(photos->pollCloudEvents());
    EXPECT_EQ(imageRequests(QStringLiteral("late.jpg")), 5u);
    if (underCups()) {
        EXPECT_EQ(waitForCapturedJobs(photoQueue, 1).size(), 1u);
    }

    // An image that never comes: given up a day after its photo was left out.
    addLatePhoto(42, QStringLiteral("never.jpg"), QStringLiteral("2024-06-01T13:00:00Z"));
    for (int i = 0; i < 3; ++i) {
        await(photos->pollCloudEvents());
        advance(3s);
    }
    ASSERT_EQ(retries().size(), 1u);
    advance(std::chrono::hours(23));
    await(photos->pollCloudEvents());
    EXPECT_EQ(retries().size(), 1u) << "given up before a day";
    advance(std::chrono::hours(2));
    logs.clear();
    await(photos->pollCloudEvents());
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] Gave up photo 42 (fileId: f42) of gala24 after 2 retries over 25.0 h")))
        << logs.text().toStdString();
    EXPECT_EQ(retries().size(), 0u);
    // Meanwhile later photos arrive as ever.
    addPhoto(43, QStringLiteral("2024-06-01T14:00:00Z"), std::nullopt);
    await(photos->pollCloudEvents());
    EXPECT_NE(rig->record(photosStore, QStringLiteral("f43")), nullptr);
}

TEST_F(CloudPoll, StaleEventsAreUnwatchedAndSignedOutPollsNothing)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Json stale = Json::object();
    stale["eventcode"] = code.toStdString();
    stale["name"] = "Gala";
    stale["lastPhoto"] = now - 25LL * 3600 * 1000;
    await(rig->db->put(eventsStore, code, stale));
    photos->cloudFileIds[code].insert(QStringLiteral("x"));
    await(photos->pollCloudEvents());
    EXPECT_TRUE(cloud.server().requestsTo(QStringLiteral("/api/events/gala24/photos")).isEmpty());
    EXPECT_FALSE(rig->api->watchingEventcodes().contains(code));
    EXPECT_FALSE(photos->cloudFileIds.contains(code));

    log::ScopedLogCapture logs;
    await(photos->pollCloudEvents());
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] Poll skipped: no events being watched")));
    await(rig->api->clearAuthLocallyAsync());
    await(photos->pollCloudEvents());
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] Poll skipped: not authenticated")));
}

TEST_F(CloudPoll, AnAnswerThatIsNotAPhotoListKeepsTheCursor)
{
    await(photos->eventSetQueryTimestamp(code, QDateTime::fromString(QStringLiteral("2024-01-01T00:00:00Z"), Qt::ISODate)));
    cloud.server().route("GET", QStringLiteral("/api/events/gala24/photos"), [](const HttpRequest &) {
        return HttpResponse::json(R"({"data":{"not":"a list"}})");
    });
    const Json before = cursor();
    log::ScopedLogCapture logs;
    await(photos->pollCloudEvents());
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] ERROR in _pollCloud: ")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[cloud_sync] Keeping timestamp (no new photos)")));
    EXPECT_EQ(cursor(), before);
}
