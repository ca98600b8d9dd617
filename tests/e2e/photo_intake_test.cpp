// Photo intake end to end through the real `halvex` program and the station's private cupsd:
// a photo that appears on a watched event of the (local stand-in) cloud and a new photo of a
// (local stand-in) companion device both arrive at the capture backend as PNGs of the matched
// size, and the first auto-delete run removes an old photo's record and file and nothing else.
// The program starts from a database file that already holds the signed-in session, the
// watched event, the event's cursor, the remembered device with its cursor and two photos.

#include "fakes/fake_cloud_service.h"
#include "fakes/fake_companion_device.h"
#include "printing/print_fixture.h"
#include "support/halvex_program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using halvex::fakes::FakeCloudService;
using halvex::fakes::FakeCompanionDevice;
using Json = db::Json;

namespace {

const QString queue = QStringLiteral("halvex_photo");

QByteArray photoOf(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return imageBytes(image, "JPEG");
}

// Signs in at the stand-in the way the program would have; answers the token.
QString signIn(FakeCloudService &cloud, const QString &email, const QString &password)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(cloud.baseUrl() + QStringLiteral("/api/v5/devices/login")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("email"), email);
    form.addQueryItem(QStringLiteral("password"), password);
    form.addQueryItem(QStringLiteral("name"), QStringLiteral("Halvex"));
    form.addQueryItem(QStringLiteral("device_id"), QStringLiteral("e2e-device"));
    const QByteArray body = await([&]() -> QCoro::Task<QByteArray> {
        std::unique_ptr<QNetworkReply> reply(network.post(request, form.toString(QUrl::FullyEncoded).toUtf8()));
        co_await qCoro(reply.get()).waitForFinished();
        co_return reply->readAll();
    }());
    return QString::fromStdString(Json::parse(body.toStdString())["access_token"].get<std::string>());
}

// The database as a station signed in with `token` leaves it, watching the event "gala24"
// with auto-print of its next batch on.
void storeSignedInWatchingGala(db::Database &db, const QString &token)
{
    Json session = Json::object();
    session["access_token"] = token.toStdString();
    session["scopes"] = Json::array({"devices", "events"});
    session["expires_at"] = "2030-01-01T00:00:00.000Z";
    await(db.put(QStringLiteral("auth-store"), QStringLiteral("current"), session));
    await(db.put(QStringLiteral("cloud-store"), QStringLiteral("watching"), Json::parse(R"({"eventcodes":["gala24"]})")));
    await(db.put(QStringLiteral("cloud"), QStringLiteral("gala24"),
                 Json::parse(R"({"timestamp":"2024-01-01T00:00:00.000Z","autoprintNextBatch":true})")));
}

bool isMatchedPng(const QByteArray &data)
{
    const QImage image = pngImage(data);
    // The 4x6 size of the queue's PPD at 300 dpi, either way round.
    return !image.isNull()
        && ((image.width() == 1200 && image.height() == 1800) || (image.width() == 1800 && image.height() == 1200));
}

} // namespace

TEST(PhotoIntakeProgram, CloudAndDevicePhotosPrintAndOldPhotosGo)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    waitForIdleQueue(queue);
    clearCaptured(queue);

    FakeCloudService cloud;
    cloud.addAccount(QStringLiteral("booth@example.com"), QStringLiteral("pw"));
    cloud.addEvent(Json::parse(R"({"eventcode":"gala24","name":"Gala","created_at":"2024-04-01T00:00:00Z"})"));
    const QString token = signIn(cloud, QStringLiteral("booth@example.com"), QStringLiteral("pw"));
    ASSERT_FALSE(token.isEmpty());

    FakeCompanionDevice device;
    device.setEvent(QStringLiteral("Booth"), QStringLiteral("BOOTH1"));

    const int webPort = freePort();

    // The data folder as an earlier run left it.
    const QString home = freshDir(QStringLiteral("intake-home"));
    const QString data = programDataFolder(home);
    QDir().mkpath(data + QStringLiteral("/OLD1"));
    const QString oldFile = writePhotoFile(data + QStringLiteral("/OLD1/old.jpg"), 40, 60);
    const QString youngFile = writePhotoFile(data + QStringLiteral("/OLD1/young.jpg"), 40, 60);
    const QString dbPath = data + QStringLiteral("/.halvex.db");
    {
        auto db = await(db::Database::open(dbPath));
        storeSignedInWatchingGala(*db, token);
        Json known = Json::object();
        known["lastSeen"] = QDateTime::currentMSecsSinceEpoch();
        known["name"] = "booth-cam";
        known["port"] = device.port();
        await(db->put(QStringLiteral("known-devices"), QStringLiteral("127.0.0.1"), known));
        await(db->put(QStringLiteral("devices"), QStringLiteral("booth-cam"), Json::parse(R"({"timestamp":1000})")));
        // The station's printer, and a web port of the test's own (not 80).
        await(db->put(QStringLiteral("settings"), QStringLiteral("selectedPrinter"), Json(queue.toStdString())));
        await(db->put(QStringLiteral("settings"), QStringLiteral("server_port"), Json(webPort)));
        const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
        for (const auto &[id, path, ageDays] : {std::tuple{"old", oldFile, 8}, std::tuple{"young", youngFile, 2}}) {
            Photo photo = makePhoto(QString::fromLatin1(id), path, 40, 60);
            photo.eventcode = QStringLiteral("OLD1");
            Json map = photo.toMap();
            map["timestamp"] = now - qint64(ageDays) * 86'400'000'000LL;
            await(db->put(QStringLiteral("photos"), QString::fromLatin1(id), map));
        }
        await(db->close());
    }

    HalvexProgram halvex;
    QProcessEnvironment env = programEnvironment(home);
    env.insert(QStringLiteral("HALVEX_CLOUD_URL"), cloud.baseUrl());
    keepOffTheBus(env, true);
    ASSERT_TRUE(halvex.start(home, env));
    auto programLog = [&] {
        // The program's own lines, without the poll's routine ones.
        QByteArrayList kept;
        for (const QByteArray &line : halvex.log().split('\n')) {
            if (!line.contains("[cloud_sync] ") && !line.contains("[refresh]") && !line.contains("[_addPhoto]"))
                kept << line;
        }
        return kept.join('\n').right(8000).toStdString();
    };

    // Ready once its emulated 4x6 printer answers (the printer's sizes are loaded by then).
    ASSERT_TRUE(waitUntil([&] {
        return printerAttributes(quint16(webPort), QStringLiteral("/ipp/print/w288h432-normal"), 3000).contains("w288h432-normal");
    }, 40s))
        << programLog();

    // The program polls the watched event; then a photo appears there with a print request.
    ASSERT_TRUE(waitUntil([&] { return !cloud.server().requestsTo(QStringLiteral("/api/events/gala24/photos")).isEmpty(); }, 40s))
        << programLog();
    const QString imageUrl = cloud.addImage(QStringLiteral("cloud-1.jpg"), photoOf(1200, 1800, QColor(200, 40, 40)), "image/jpeg");
    Json photo = Json::object();
    photo["id"] = 501;
    photo["imageUrl"] = imageUrl.toStdString();
    photo["thumbUrl"] = imageUrl.toStdString();
    photo["file_id"] = "cloud-501";
    photo["imagetype"] = "photo";
    photo["updated_at"] = "2024-05-01T12:00:00.000000Z";
    photo["metadata"] = Json::parse(R"({"print-timestamp":["2024-05-01T12:00:00Z"],"copies":["1"]})");
    cloud.addPhoto(QStringLiteral("gala24"), photo);

    auto jobs = waitForCapturedJobs(queue, 1, 40s);
    ASSERT_EQ(jobs.size(), 1) << programLog();
    EXPECT_TRUE(isMatchedPng(jobs[0].data()));
    EXPECT_EQ(jobs[0].copies, 1);

    // The remembered device is found again and its new photo prints too.
    ASSERT_TRUE(waitUntil([&] { return !device.server().requestsTo(QStringLiteral("/print")).isEmpty(); }, 40s)) << programLog();
    device.addPhotoFile(QStringLiteral("/DCIM/IMG_1.jpg"), photoOf(1800, 1200, QColor(40, 200, 40)), "image/jpeg");
    Json request = Json::object();
    request["id"] = "dev-1";
    request["file_id"] = "dev-1";
    request["address"] = "/DCIM/IMG_1.jpg";
    request["strip"] = false;
    request["copies"] = 2;
    request["width"] = 1800;
    request["height"] = 1200;
    request["eventcode"] = "BOOTH1";
    request["image_type"] = "photo";
    device.queuePrint(request);
    jobs = waitForCapturedJobs(queue, 2, 40s);
    ASSERT_EQ(jobs.size(), 2) << programLog();
    EXPECT_TRUE(isMatchedPng(jobs[1].data()));
    EXPECT_EQ(jobs[1].copies, 2);

    // The first auto-delete run (10 s after start) took the week-old photo only.
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(oldFile); }, 30s)) << programLog();
    EXPECT_TRUE(QFile::exists(youngFile));
    ASSERT_TRUE(waitUntil([&] { return storeRecords(dbPath, "photos").count("old") == 0; }, 10s));
    const auto records = storeRecords(dbPath, "photos");
    EXPECT_EQ(records.count("young"), 1u);
    EXPECT_EQ(records.count("cloud-501"), 1u);
    EXPECT_EQ(records.count("dev-1"), 1u);
    EXPECT_TRUE(QFile::exists(data + QStringLiteral("/gala24/cloud-1.jpg")));
    EXPECT_TRUE(QFile::exists(data + QStringLiteral("/BOOTH1/IMG_1.jpg")));
}

// A cloud photo listed before its image can be fetched (an upload still landing): its image
// answers 404 for 25 s. The poll leaves it out of its batch after its tries and keeps it on the
// event's stored retry list; the program is restarted meanwhile, and the photo prints once
// its image is there.
TEST(PhotoIntakeProgram, ACloudPhotoWhoseImageComesLatePrintsOnceAcrossARestart)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    waitForIdleQueue(queue);
    clearCaptured(queue);

    FakeCloudService cloud;
    cloud.addAccount(QStringLiteral("booth@example.com"), QStringLiteral("pw"));
    cloud.addEvent(Json::parse(R"({"eventcode":"gala24","name":"Gala","created_at":"2024-04-01T00:00:00Z"})"));
    const QString token = signIn(cloud, QStringLiteral("booth@example.com"), QStringLiteral("pw"));
    ASSERT_FALSE(token.isEmpty());

    const int webPort = freePort();
    const QString home = freshDir(QStringLiteral("late-image-home"));
    const QString data = programDataFolder(home);
    QDir().mkpath(data);
    const QString dbPath = data + QStringLiteral("/.halvex.db");
    {
        auto db = await(db::Database::open(dbPath));
        storeSignedInWatchingGala(*db, token);
        await(db->put(QStringLiteral("settings"), QStringLiteral("selectedPrinter"), Json(queue.toStdString())));
        await(db->put(QStringLiteral("settings"), QStringLiteral("server_port"), Json(webPort)));
        await(db->close());
    }

    HalvexProgram halvex;
    QProcessEnvironment env = programEnvironment(home);
    env.insert(QStringLiteral("HALVEX_CLOUD_URL"), cloud.baseUrl());
    keepOffTheBus(env, true);
    int runs = 0;
    const auto start = [&] {
        ASSERT_TRUE(halvex.start(home, env, QStringLiteral("halvex-late-%1.log").arg(++runs)));
        ASSERT_TRUE(waitUntil([&] {
            return printerAttributes(quint16(webPort), QStringLiteral("/ipp/print/w288h432-normal"), 3000).contains("w288h432-normal");
        }, 40s)) << halvex.log().right(8000).toStdString();
    };
    start();
    ASSERT_TRUE(waitUntil([&] { return !cloud.server().requestsTo(QStringLiteral("/api/events/gala24/photos")).isEmpty(); }, 40s))
        << halvex.log().right(8000).toStdString();

    // Listed with a print request; its image is not there yet.
    const QString imageUrl = cloud.baseUrl() + QStringLiteral("/images/landing.jpg");
    Json photo = Json::object();
    photo["id"] = 601;
    photo["imageUrl"] = imageUrl.toStdString();
    photo["thumbUrl"] = imageUrl.toStdString();
    photo["file_id"] = "cloud-601";
    photo["imagetype"] = "photo";
    photo["updated_at"] = "2024-05-01T12:00:00.000000Z";
    photo["metadata"] = Json::parse(R"({"print-timestamp":["2024-05-01T12:00:00Z"],"copies":["1"]})");
    QElapsedTimer listed;
    listed.start();
    cloud.addPhoto(QStringLiteral("gala24"), photo);

    // Left out of its batch after its tries, on the stored retry list; then a new start.
    ASSERT_TRUE(waitUntil([&] { return halvex.log().contains("[cloud_sync] Skipped photo 601"); }, 90s))
        << halvex.log().right(8000).toStdString();
    EXPECT_TRUE(halvex.log().contains("on the retry list, next try at ")) << halvex.log().right(8000).toStdString();
    halvex.stop();
    EXPECT_EQ(storeRecords(dbPath, "cloud").at("gala24").value("timestamp", std::string()), "2024-05-01T12:00:00.000Z");
    ASSERT_EQ(storeRecords(dbPath, "cloud-retries").count("gala24"), 1u);
    EXPECT_TRUE(capturedJobs(queue).empty());
    start();

    // The image lands 25 s after the photo was listed.
    waitUntil([] { return false; }, std::chrono::milliseconds(std::max<qint64>(0, 25'000 - listed.elapsed())));
    cloud.addImage(QStringLiteral("landing.jpg"), photoOf(1200, 1800, QColor(40, 90, 200)), "image/jpeg");

    const auto jobs = waitForCapturedJobs(queue, 1, 180s);
    ASSERT_EQ(jobs.size(), 1u) << halvex.log().right(8000).toStdString();
    EXPECT_TRUE(isMatchedPng(jobs[0].data()));
    EXPECT_TRUE(halvex.log().contains("[cloud_sync] Photo 601 (fileId: cloud-601) of gala24 came in on retry 1"))
        << halvex.log().right(8000).toStdString();
    // Printed once: nothing more comes, and the retry list is empty.
    waitUntil([] { return false; }, 5s);
    EXPECT_EQ(capturedJobs(queue).size(), 1u);
    halvex.stop();
    EXPECT_EQ(storeRecords(dbPath, "cloud-retries").count("gala24"), 0u);
    EXPECT_EQ(storeRecords(dbPath, "photos").count("cloud-601"), 1u);
}

