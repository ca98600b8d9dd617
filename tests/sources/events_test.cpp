// The event store on a real database file: paging and counting, events made from the cloud,
// a companion device and network print jobs, and the deletion of an event with everything
// stored for it, which never reaches outside the data folder.

#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_settings.h"

#include "fakes/fake_cloud_service.h"
#include "fakes/fake_companion_device.h"
#include "models/cloud_autoprint_config.h"
#include "models/photo.h"
#include "models/size_override.h"
#include "platform/log.h"
#include "stores_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeCloudService;
using halvex::fakes::FakeCompanionDevice;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

// Every test here runs against its own fake cloud server, in-memory credential store, data folder
// and database file. SetUp builds the two controllers on top of these in a fixed order. The tests
// then call the events controller and read the results back from the database, the disk, the
// server's request log or the captured log lines.
class EventStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Goes first because creating the events controller may already write passwords to the
        // credential store, as the last test in these sources shows.
        credentials = installMemoryCredentials();
        cloud.addAccount(QStringLiteral("op@example.com"), QStringLiteral("pw"));
        // The running test's name becomes the folder name, so no two tests of this fixture share a
        // database or event folders.
        root = freshDir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        dataFolder = QDir(root).filePath(QStringLiteral("Documents/pellora"));
        QDir().mkpath(dataFolder);
        db = openDatabase(dbPathIn(dataFolder));
        // The API controller is given only the database and a device id, so the address of the
        // fake server reaches it through this record, which must exist before create runs.
        await(db->put(configStore, QStringLiteral("apiUrl"), cloud.baseUrl().toStdString()));
        api = await(PelloraApiController::create(db, QStringLiteral("device-1")));
        events = await(EventsController::create(api.get(), db, dataFolder));
        // The list is unset until its first load. Tests below dereference it without checking, and
        // a fatal failure in SetUp keeps the test body from running at all.
        ASSERT_TRUE(waitUntil([&] { return events->events.get().has_value(); }));
    }

    // Login reports an error as a value, and no value means success. A failed ASSERT leaves only
    // this helper, so the calling test would go on signed out.
    void signIn() { ASSERT_EQ(await(api->loginAsync(QStringLiteral("op@example.com"), QStringLiteral("pw"))), std::nullopt); }

    QStringList shownCodes() const
    {
        // A list that has not loaded yet is read as an empty one, so an empty result does not tell
        // the two apart.
        QStringList codes;
        for (const auto &e : events->events.get().value_or(QList<Event>{}))
            codes << e.eventcode;
        return codes;
    }

    // Waits for the page that get() asked for.
    void waitForPage(int expectedSize)
    {
        // The size is the only sign that the new page has arrived, so it must differ from the size
        // shown before, as with 30, then 10, then 0 in the paging test. With equal sizes the wait
        // would end at once on the old page.
        ASSERT_TRUE(waitUntil([&] { return events->events.get() && events->events.get()->size() == expectedSize; }));
    }

    void writeFile(const QString &path, const QByteArray &bytes = "jpeg")
    {
        // Opening a file for writing does not create its folders, and callers pass nested paths
        // such as sub/b.jpg.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Writes the record straight into the store without creating any picture file; a test that
    // needs the file calls writeFile as well.
    void putPhoto(const QString &fileId, const QString &eventcode)
    {
        Photo p;
        p.id = fileId;
        p.fileId = fileId;
        p.address = fileId;
        p.eventcode = eventcode;
        p.timestamp = nowMicros();
        await(db->put(photosStore, fileId, p.toMap()));
    }

    // Members are destroyed in reverse order of declaration: the events controller goes before the
    // API controller whose raw pointer it holds, and both go before the database and the fake
    // server. Keep that order when adding members.
    FakeCloudService cloud;
    std::shared_ptr<MemoryCredentialStore> credentials;
    QString root;
    QString dataFolder;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<PelloraApiController> api;
    std::unique_ptr<EventsController> events;
};

} // namespace

TEST_F(EventStore, PagesInEventCodeOrderAndCounts)
{
    EXPECT_EQ(events->count.get(), 0);
    // Stored from ev30 down to ev01, so an ascending list cannot come from insertion order. The
    // codes are padded to two digits because they sort as text, where ev2 would come after ev10.
    for (int i = 30; i >= 1; --i)
        await(db->put(eventsStore, QStringLiteral("ev%1").arg(i, 2, 10, QLatin1Char('0')),
                      Event(QStringLiteral("ev%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("Event")).toMap()));
    // Before the first get, the list holds every event.
    await(events->refreshAsync());
    EXPECT_EQ(events->events.get()->size(), 30);
    EXPECT_EQ(shownCodes().first(), QStringLiteral("ev01"));
    EXPECT_EQ(events->count.get(), 30);

    // Pages are counted from zero: page 2 of size 10 skips 20 events and shows ev21 to ev30.
    events->get(10, 2);
    waitForPage(10);
    EXPECT_EQ(shownCodes().first(), QStringLiteral("ev21"));
    EXPECT_EQ(shownCodes().last(), QStringLiteral("ev30"));

    // Page 3 would start after the 30th event. It yields an empty list, not an unset one, and the
    // count still covers the whole store, not the page.
    events->get(10, 3);
    waitForPage(0);
    EXPECT_EQ(events->count.get(), 30);
}

TEST_F(EventStore, UpdateMergesAndMayMakeAPartialRecord)
{
    await(events->ensureAirPrint());
    Json members = Json::object();
    members["photos"] = 4;
    // Only the photos member is passed, so the name found afterwards must have survived from the
    // stored record.
    await(events->update(airprintEventcode, members));
    const db::Value airprint = await(db->get(eventsStore, airprintEventcode));
    EXPECT_EQ((*airprint)["photos"], 4);
    EXPECT_EQ((*airprint)["name"], "AirPrint");

    Json partial = Json::object();
    partial["photos"] = 1;
    partial["lastPhoto"] = 5;
    // No record exists under this key, so update creates one from the two members alone. The count
    // rises to 2, while the list goes on showing only the AirPrint event.
    await(events->update(QStringLiteral("ghost"), partial));
    EXPECT_EQ(shownCodes(), QStringList{airprintEventcode});
    EXPECT_EQ(events->count.get(), 2);
}

TEST_F(EventStore, TheAirPrintEventIsMadeOnce)
{
    await(events->ensureAirPrint());
    const db::Value first = await(db->get(eventsStore, airprintEventcode));
    // The condition is never true, so this simply lets 20 ms pass. If the second call wrote the
    // record anew with a current time in it, the comparison of the two dumps would notice.
    waitUntil([] { return false; }, std::chrono::milliseconds(20));
    await(events->ensureAirPrint());
    EXPECT_EQ(await(db->get(eventsStore, airprintEventcode))->dump(), first->dump());
    EXPECT_EQ(events->count.get(), 1);
    EXPECT_EQ(events->events.get()->first().name, QStringLiteral("AirPrint"));
}

TEST_F(EventStore, EventsFromTheCloud)
{
    cloud.addEvent(Json::parse(R"({"eventcode":"gala24","name":"Spring Gala","created_at":"2024-04-01T00:00:00Z"})"));
    // Signed out: no request.
    await(events->ensureFromCloudAsync(QStringLiteral("gala24")));
    // The absence of a request is proved from the server's own log, since a refused request and
    // one never sent could leave the same empty store.
    EXPECT_TRUE(cloud.server().requestsTo(QStringLiteral("/api/events/gala24")).isEmpty());

    signIn();
    await(events->ensureFromCloudAsync(QStringLiteral("gala24")));
    const auto calls = cloud.server().requestsTo(QStringLiteral("/api/events/gala24"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + api->accessToken()->toUtf8());
    const db::Value stored = await(db->get(eventsStore, QStringLiteral("gala24")));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["name"], "Spring Gala");
    // The cloud's answer has no photos member; a newly stored event starts its count at zero.
    EXPECT_EQ((*stored)["photos"], 0);
    EXPECT_EQ(shownCodes(), QStringList{QStringLiteral("gala24")});

    // Already stored: no request.
    await(events->ensureFromCloudAsync(QStringLiteral("gala24")));
    EXPECT_EQ(cloud.server().requestsTo(QStringLiteral("/api/events/gala24")).size(), 1);

    // An unknown event and a hostile code are logged, never thrown.
    log::ScopedLogCapture logs;
    await(events->ensureFromCloudAsync(QStringLiteral("nope")));
    // Pasted unescaped behind /api/events/, this code would lead to /api/user/current, a different
    // endpoint.
    await(events->ensureFromCloudAsync(QStringLiteral("../user/current")));
    // One line for each of the two calls, and neither adds a record: the count below is still the
    // 1 of gala24.
    EXPECT_EQ(logs.lines().size(), 2);
    for (const auto &line : logs.lines())
        EXPECT_EQ(line.origin, QStringLiteral("events_controller@ensureFromCloud"));
    EXPECT_EQ(events->count.get(), 1);
}

TEST_F(EventStore, TheCloudsAnswerNamesTheStoredEvent)
{
    // The answer names a different event from the one asked for and wraps it in a data member. The
    // record must be stored under the code in the answer, and nothing under the requested one.
    cloud.server().route("GET", QStringLiteral("/api/events/asked"), [](const HttpRequest &) {
        return HttpResponse::json(R"({"data":{"name":"Renamed","eventcode":"answered","created_at":"2024-01-01"}})");
    });
    signIn();
    await(events->ensureFromCloudAsync(QStringLiteral("asked")));
    EXPECT_FALSE(await(db->get(eventsStore, QStringLiteral("asked"))));
    EXPECT_TRUE(await(db->get(eventsStore, QStringLiteral("answered"))));
}

TEST_F(EventStore, EventsFromACompanionDevice)
{
    FakeCompanionDevice device;
    device.setEvent(QStringLiteral("Booth Party"), QStringLiteral("booth1"), 1714550000);
    Device entry;
    entry.id = QStringLiteral("manual-127.0.0.1-%1").arg(device.port());
    entry.name = QStringLiteral("booth");
    entry.host = device.host();
    entry.port = device.port();
    await(events->ensureFromDevice(entry, QStringLiteral("booth1")));
    const db::Value stored = await(db->get(eventsStore, QStringLiteral("booth1")));
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["name"], "Booth Party");
    await(events->ensureFromDevice(entry, QStringLiteral("booth1")));
    // Still one request after two calls, because the second finds the event already stored.
    EXPECT_EQ(device.server().requestsTo(QStringLiteral("/event")).size(), 1);

    // An answer without an integer timestamp is refused and logged.
    device.server().route("GET", QStringLiteral("/event"), [](const HttpRequest &) {
        return HttpResponse::json(R"({"name":"x","code":"other","timestamp":"soon"})");
    });
    log::ScopedLogCapture logs;
    await(events->ensureFromDevice(entry, QStringLiteral("other")));
    EXPECT_FALSE(await(db->get(eventsStore, QStringLiteral("other"))));
    ASSERT_EQ(logs.lines().size(), 1);
    EXPECT_EQ(logs.lines().first().origin, QStringLiteral("events_controller@ensureFromDevice"));
}

TEST_F(EventStore, DeletionLeavesNothingOfTheEventBehind)
{
    const QString code = QStringLiteral("gala24");
    const QString other = QStringLiteral("keep");
    PhotoSettings settings(db);
    // Both events get the same set of records and files, so whatever the deletion of one wrongly
    // takes from the other shows up below.
    for (const QString &e : {code, other}) {
        await(db->put(eventsStore, e, Event(e, e).toMap()));
        await(settings.eventSetQueryTimestampMicros(e, nowMicros()));
        await(settings.setExternalSource(e, true, QStringLiteral("secret-") + e, QStringLiteral("https://x.example/") + e));
        await(settings.setSizeOverride(e, QStringLiteral("1200x1800"), QStringLiteral("1800x1200:r")));
        await(settings.setCloudAutoprintConfig(e, CloudAutoprintConfig({QStringLiteral("photo")}, 1)));
        await(db->put(cloudSyncModeStore, e, Json("CloudSyncMode.allImages")));
        // The two events share one copy folder. It lies outside the data folder and must outlive
        // the deletion.
        await(settings.setMirrorPath(e, QDir(root).filePath(QStringLiteral("mirror"))));
        putPhoto(e + QStringLiteral("-1"), e);
        putPhoto(e + QStringLiteral("-2"), e);
        writeFile(QDir(dataFolder).filePath(e + QStringLiteral("/a.jpg")));
    }
    // A nested file makes the event folder removable only by a recursive deletion.
    writeFile(QDir(dataFolder).filePath(code + QStringLiteral("/sub/b.jpg")));
    writeFile(QDir(root).filePath(QStringLiteral("mirror/a.jpg")));

    await(events->deleteEventAsync(code));

    for (const QString &store : {cloudCursorStore, externalSourcesStore, sizeOverridesStore, cloudAutoprintConfigStore,
                                 cloudSyncModeStore, eventsStore})
        EXPECT_FALSE(await(db->get(store, code))) << store.toStdString();
    // The mirror path has no store of its own; it sits in the main store under a key made of the
    // event code and a suffix.
    EXPECT_FALSE(await(db->get(db::mainStore, code + QStringLiteral("-mirror-path"))));
    // Photos are keyed by file id, so those of an event can be found only through their eventcode
    // member.
    db::Finder ofEvent;
    ofEvent.filter = db::Filter::equals(QStringLiteral("eventcode"), code.toStdString());
    EXPECT_EQ(await(db->find(photosStore, ofEvent)).size(), 0u);
    EXPECT_FALSE(credentials->items().contains(PhotoSettings::externalSourceCredentialItem(code)));
    EXPECT_FALSE(QFileInfo::exists(QDir(dataFolder).filePath(code)));

    // The other event, its password and the copy folder are untouched.
    EXPECT_TRUE(await(db->get(eventsStore, other)));
    EXPECT_TRUE(await(db->get(externalSourcesStore, other)));
    // Four photos were stored, two for each event, so exactly the other event's two remain.
    EXPECT_EQ(await(db->count(photosStore)), 2);
    EXPECT_TRUE(credentials->items().contains(PhotoSettings::externalSourceCredentialItem(other)));
    EXPECT_TRUE(QFileInfo::exists(QDir(dataFolder).filePath(other + QStringLiteral("/a.jpg"))));
    EXPECT_TRUE(QFileInfo::exists(QDir(root).filePath(QStringLiteral("mirror/a.jpg"))));
    // The database file lies directly in the data folder, next to the event folders being removed.
    EXPECT_TRUE(QFileInfo::exists(db->path()));
    // Polled, not read once, so the test does not rely on the count being up to date the moment
    // the deletion returns.
    ASSERT_TRUE(waitUntil([&] { return events->count.get() == 1; }));
}

TEST_F(EventStore, DeletionGoesOnWhenTheCredentialStoreCannotBeReached)
{
    const QString code = QStringLiteral("gala24");
    PhotoSettings settings(db);
    await(db->put(eventsStore, code, Event(code, code).toMap()));
    await(settings.setExternalSource(code, true, QStringLiteral("secret"), QStringLiteral("https://x.example/gala")));
    await(settings.setSizeOverride(code, QStringLiteral("1200x1800"), QStringLiteral("1800x1200")));
    putPhoto(code + QStringLiteral("-1"), code);
    writeFile(QDir(dataFolder).filePath(code + QStringLiteral("/a.jpg")));

    // The real Secret Service client, on a session bus that is not there.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvex-test-session-bus");
    // The source's password was saved above while the in-memory store was installed. From here on
    // credential calls go to the real client, whose bus address leads nowhere, so removing the
    // password must fail.
    CredentialStore::setInstance(std::make_shared<KeychainCredentialStore>(QStringLiteral("HalvexEventsTest")));
    log::ScopedLogCapture capture;
    await(events->deleteEventAsync(code));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");

    EXPECT_TRUE(capture.contains(QStringLiteral("Could not remove the external-source password of gala24: ")))
        << capture.text().toStdString();
    // The failure is only logged; the records, the photo and the folder go as in a normal
    // deletion.
    for (const QString &store : {externalSourcesStore, sizeOverridesStore, eventsStore})
        EXPECT_FALSE(await(db->get(store, code))) << store.toStdString();
    EXPECT_EQ(await(db->count(photosStore)), 0);
    EXPECT_FALSE(QFileInfo::exists(QDir(dataFolder).filePath(code)));
}

TEST_F(EventStore, DeletionNeverRemovesAFolderOutsideTheDataFolder)
{
    // Codes that are not one path component: their records go, no folder does.
    const QString outside = QDir(root).filePath(QStringLiteral("Documents/precious.txt"));
    writeFile(outside);
    writeFile(QDir(dataFolder).filePath(QStringLiteral("sub/x.jpg")));
    // Seen from the data folder, ".." is its parent holding precious.txt, "." and "sub/.." are the
    // data folder itself with the database, and "../Documents" leaves it for a folder beside it.
    for (const QString &hostile : {QStringLiteral(".."), QStringLiteral("."), QStringLiteral("sub/.."),
                                   QStringLiteral("../Documents")}) {
        await(db->put(eventsStore, hostile, Event(hostile, hostile).toMap()));
        putPhoto(QStringLiteral("p-") + hostile, hostile);
        await(events->deleteEventAsync(hostile));
        EXPECT_FALSE(await(db->get(eventsStore, hostile))) << hostile.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo::exists(QDir(dataFolder).filePath(QStringLiteral("sub/x.jpg"))));
    EXPECT_TRUE(QFileInfo::exists(db->path()));

    // An event folder that is a link to somewhere else: the link goes, its target stays.
    const QString target = QDir(root).filePath(QStringLiteral("elsewhere"));
    writeFile(QDir(target).filePath(QStringLiteral("keep.jpg")));
    ASSERT_TRUE(QFile::link(target, QDir(dataFolder).filePath(QStringLiteral("linked"))));
    // No event record was stored under this code, so the folder step has to work without one.
    await(events->deleteEventAsync(QStringLiteral("linked")));
    // isSymLink looks at the link itself and exists would follow it, so this check does not depend
    // on the state of the target.
    EXPECT_FALSE(QFileInfo(QDir(dataFolder).filePath(QStringLiteral("linked"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(QDir(target).filePath(QStringLiteral("keep.jpg"))));
}

TEST_F(EventStore, DeletingAWatchedEventUnwatchesItFirst)
{
    const QString code = QStringLiteral("watched");
    await(db->put(eventsStore, code, Event(code, code).toMap()));
    api->toggleWatchingEvent(code);
    api->toggleWatchingEvent(QStringLiteral("other"));
    QElapsedTimer timer;
    timer.start();
    await(events->deleteEventAsync(code));
    // Deleting a watched event takes at least 1.5 seconds, while the unwatched one below must
    // finish within one. Only the deleted code leaves the watch list.
    EXPECT_GE(timer.elapsed(), 1500);
    EXPECT_EQ(api->watchingEventcodes(), QStringList{QStringLiteral("other")});
    EXPECT_FALSE(await(db->get(eventsStore, code)));

    // An event that is not watched is deleted at once.
    await(db->put(eventsStore, code, Event(code, code).toMap()));
    timer.restart();
    await(events->deleteEventAsync(code));
    EXPECT_LT(timer.elapsed(), 1000);
}

TEST_F(EventStore, APeerThatNeverAnswersDoesNotHoldTheCaller)
{
    FakeCompanionDevice device;
    device.server().route("GET", QStringLiteral("/event"),
                          [](const HttpRequest &) { return HttpResponse::silence(); });
    Device entry;
    entry.host = device.host();
    entry.port = device.port();
    // Shortens the limit for one request to 300 ms; the bound of 3 seconds below leaves room for a
    // slow machine.
    events->requestTimeoutMs = 300;
    log::ScopedLogCapture logs;
    QElapsedTimer timer;
    timer.start();
    await(events->ensureFromDevice(entry, QStringLiteral("silent")));
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(logs.contains(QStringLiteral("timed out")));
    EXPECT_FALSE(await(db->get(eventsStore, QStringLiteral("silent"))));
}

// Works without the fixture because the old-style record must be in the database before the events
// controller is created.
TEST(EventStoreStart, PasswordsLeftInTheDatabaseMoveToTheCredentialStore)
{
    auto credentials = installMemoryCredentials();
    const QString dir = freshDir(QStringLiteral("events-legacy"));
    auto db = openDatabase(dbPathIn(dir));
    await(db->put(externalSourcesStore, QStringLiteral("gala"),
                  Json::parse(R"({"url":"https://s.example/x","password":"left-in-clear","enabled":true,"since":null})")));
    // Makes sure the password really is readable in the file first; otherwise its absence later
    // would prove nothing.
    ASSERT_TRUE(fileBytes(db->path()).contains("left-in-clear"));
    // The move happens inside create, so it is complete once this returns. No API controller is
    // needed for it.
    auto events = await(EventsController::create(nullptr, db, dir));
    EXPECT_FALSE(fileBytes(db->path()).contains("left-in-clear"));
    EXPECT_EQ(credentials->items().value(PhotoSettings::externalSourceCredentialItem(QStringLiteral("gala"))),
              QStringLiteral("left-in-clear"));
    // Only the password member is taken out; the others keep their values and their order.
    EXPECT_EQ(await(db->get(externalSourcesStore, QStringLiteral("gala")))->dump(),
              R"({"url":"https://s.example/x","enabled":true,"since":null})");
}
