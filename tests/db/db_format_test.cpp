// What this code writes to the database file, read back line by line as plain JSON: every
// store of the photo sources with its member names and kinds.

#include "services/analytics.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_settings.h"
#include "sources/photo_store.h"
#include "services/remote_config.h"

#include "fakes/fake_cloud_service.h"
#include "fakes/fake_http_server.h"
#include "models/cloud_autoprint_config.h"
#include "models/size_override.h"
#include "stores_support.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeCloudService;
using halvex::fakes::FakeHttpServer;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

enum class Kind { text, integer, boolean, null, list, object };

// Maps a Kind to the matching JSON type test. The integer case takes signed and unsigned whole
// numbers but not floating ones, so 3 passes and 3.0 fails.
bool is(const Json &v, Kind k)
{
    switch (k) {
    case Kind::text:
        return v.is_string();
    case Kind::integer:
        return v.is_number_integer();
    case Kind::boolean:
        return v.is_boolean();
    case Kind::null:
        return v.is_null();
    case Kind::list:
        return v.is_array();
    case Kind::object:
        return v.is_object();
    }
    // Reached only for a value outside the enumerators, since each of them returns from the
    // switch.
    return false;
}

// The value's members, in order, with their kinds.
void expectShape(const Json &value, const std::vector<std::pair<const char *, Kind>> &members, const char *what)
{
    // A fatal assertion returns from this helper only, so the calling test goes on to its next
    // check after a mismatch here.
    ASSERT_TRUE(value.is_object()) << what;
    std::vector<std::string> names;
    for (const auto &item : value.items())
        names.push_back(item.key());
    std::vector<std::string> expected;
    for (const auto &[name, kind] : members) {
        expected.emplace_back(name);
        // The value is const, and indexing a const JSON object with an absent key is undefined, so
        // presence has to be settled before the lookup below.
        ASSERT_TRUE(value.contains(name)) << what << " lacks " << name;
        EXPECT_TRUE(is(value[name], kind)) << what << "." << name << " = " << value[name].dump();
    }
    // The loop above finds missing members and wrong kinds; comparing the whole name lists also
    // catches extra members and a changed order. The expected orders are not alphabetical (id,
    // file_id, address), so Json has to keep insertion order for this to hold.
    EXPECT_EQ(names, expected) << what;
}

} // namespace

// Drives the real controllers against fake servers so that each store gets its records the normal
// way, then closes the database and checks the file itself: first the raw lines, then the records
// looked up by store and key, and last the bytes. A new member in a checked record has to be added
// to its shape here, at the position where it is written.
TEST(DatabaseFormat, TheStoresOfThePhotoSourcesAsWritten)
{
    installMemoryCredentials();
    const QString dir = freshDir(QStringLiteral("format"));
    auto db = openDatabase(dbPathIn(dir));

    FakeCloudService cloud;
    cloud.addAccount(QStringLiteral("op@example.com"), QStringLiteral("pw"));
    // The create call below is given no URL, so the fake server's address has to be in the config
    // store first.
    await(db->put(configStore, QStringLiteral("apiUrl"), cloud.baseUrl().toStdString()));
    auto api = await(PelloraApiController::create(db, QStringLiteral("device-1")));
    // An empty optional is the success result of a login; the auth-store record checked below
    // depends on it.
    ASSERT_EQ(await(api->loginAsync(QStringLiteral("op@example.com"), QStringLiteral("pw"))), std::nullopt);
    api->toggleWatchingEvent(QStringLiteral("gala"));

    // Takes a raw pointer to the API controller. Locals are destroyed in reverse order, so api,
    // declared earlier, outlives this one.
    auto events = await(EventsController::create(api.get(), db, dir));
    PhotoStore store(db, events.get());
    Photo p;
    p.id = QStringLiteral("41");
    p.fileId = QStringLiteral("file-41");
    p.address = QStringLiteral("/photos/41.jpg");
    p.isStrip = true;
    p.copies = 2;
    p.width = 1200;
    p.height = 1800;
    p.eventcode = QStringLiteral("gala");
    p.imageType = QStringLiteral("ai-photo");
    p.source = PhotoSource::cloud;
    p.path = QStringLiteral("/photos/41.jpg");
    ASSERT_TRUE(await(store.addPhoto(p)));
    // Addressed by file id, not by id. This is what puts the two last_reprint members at the end
    // of the photo's record.
    await(store.updatePhotoReprint(p.fileId, nowMicros(), 3));
    await(events->ensureAirPrint());

    PhotoSettings settings(db);
    await(settings.setSizeOverride(QStringLiteral("gala"), QStringLiteral("1200x1800"), QStringLiteral("1800x1200:r")));
    await(settings.setMirrorPath(QStringLiteral("gala"), QStringLiteral("/Volumes/copy")));
    await(settings.setExternalSource(QStringLiteral("gala"), true, QStringLiteral("pw-ext"), QStringLiteral("https://s.example/x")));
    await(settings.setCloudAutoprintConfig(QStringLiteral("gala"), CloudAutoprintConfig({QStringLiteral("photo")}, 1)));
    // Goes in as a count of microseconds but is expected in the file as text ending in "Z".
    await(settings.eventSetQueryTimestampMicros(QStringLiteral("gala"), nowMicros()));

    FakeHttpServer storage;
    storage.route("GET", QStringLiteral("/halvex/config.json"), [](const HttpRequest &) {
        // The ETag is sent with its quotes, as HTTP requires, while the stored _configVersion is
        // expected to be the bare abc.
        return HttpResponse::json(R"({"cloudPollInterval":3000,"printerConfigs":{"macos":[]}})").withHeader("ETag", R"("abc")");
    });
    RemoteConfig::Options options;
    options.url = storage.url(QStringLiteral("/halvex/config.json"));
    ASSERT_TRUE(await(RemoteConfig::initialize(db, options))->changed());

    Analytics::Settings local;  // never the real collection service
    local.endpoint = storage.url(QStringLiteral("/mp/collect"));
    auto analytics = await(Analytics::create(QStringLiteral("device-1"), db, local));
    analytics->dispose();  // keep the queued event in the file
    Json params = Json::object();
    params["eventcode"] = "gala";
    params["image_type"] = "photo";
    analytics->logEvent(params);
    // logEvent is not awaited, so the count is polled until the event has been stored.
    ASSERT_TRUE(waitUntil([&] { return await(db->count(analyticsEventsStore)) == 1; }));
    // Let the session and watched-list saves land.
    waitUntil([] { return false; }, std::chrono::milliseconds(150));
    // Closed before the file is read back, so the checks below see the finished file and not one
    // still being written.
    await(db->close());

    const auto lines = fileLines(dbPathIn(dir));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].dump(), R"({"version":1,"norvane":1})");
    for (size_t i = 1; i < lines.size(); ++i) {
        const Json &line = lines[i];
        // Main-store lines carry no "store"; none says "_main".
        if (line.contains("store")) {
            EXPECT_NE(line["store"], "_main") << line.dump();
        }
    }
    const auto records = fileRecords(dbPathIn(dir));
    // Returns a reference, so the fallback for a missing record is static and outlives the call.
    // That fallback is a JSON null, which fails both the object check in expectShape and the
    // is_string checks.
    auto record = [&](const char *store, const char *key) -> const Json & {
        static const Json none;
        const auto it = records.find({store, key});
        return it == records.end() ? none : it->second;
    };

    // The record's key is the file id, "file-41"; the id "41" is only a member.
    expectShape(record("photos", "file-41"),
                {{"id", Kind::text},          {"file_id", Kind::text},   {"address", Kind::text},
                 {"strip", Kind::boolean},    {"copies", Kind::integer}, {"width", Kind::integer},
                 {"height", Kind::integer},   {"eventcode", Kind::text}, {"timestamp", Kind::integer},
                 {"image_type", Kind::text},  {"source", Kind::text},    {"path", Kind::text},
                 {"last_reprint_timestamp", Kind::integer}, {"last_reprint_copies", Kind::integer}},
                "photos");
    EXPECT_EQ(record("photos", "file-41")["source"], "cloud");
    expectShape(record("events", "gala"), {{"lastPhoto", Kind::integer}, {"photos", Kind::integer}}, "events/gala");
    // Same four facts are not kept for both events: airprint also has eventcode and name, and its
    // photos member comes before lastPhoto, the reverse of gala.
    expectShape(record("events", "airprint"),
                {{"eventcode", Kind::text}, {"name", Kind::text}, {"photos", Kind::integer}, {"lastPhoto", Kind::integer}},
                "events/airprint");
    expectShape(record("auth-store", "current"), {{"scopes", Kind::list}, {"expires_at", Kind::text}}, "auth-store");
    expectShape(record("cloud-store", "watching"), {{"eventcodes", Kind::list}}, "cloud-store");
    // A single toggle of an event that was not yet watched leaves it as the only entry.
    EXPECT_EQ(record("cloud-store", "watching")["eventcodes"], Json::parse(R"(["gala"])"));
    EXPECT_TRUE(record("config-store", "apiUrl").is_string());
    expectShape(record("size-overrides", "gala"), {{"1200x1800", Kind::text}}, "size-overrides");
    // Looked up under "_main" although no line in the file says so: records without a "store"
    // member are filed under that name when read back.
    EXPECT_TRUE(record("_main", "gala-mirror-path").is_string());
    // The password given to setExternalSource must not appear as a member; the exact name list
    // enforces that, and the byte search at the end covers the rest of the file.
    expectShape(record("external-sources", "gala"),
                {{"url", Kind::text}, {"enabled", Kind::boolean}, {"since", Kind::null}}, "external-sources");
    expectShape(record("cloud-autoprint-config", "gala"),
                {{"enabledTypes", Kind::list}, {"additionalCopies", Kind::integer}}, "cloud-autoprint-config");
    expectShape(record("cloud", "gala"), {{"timestamp", Kind::text}, {"autoprintNextBatch", Kind::boolean}}, "cloud");
    EXPECT_TRUE(record("cloud", "gala")["timestamp"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(record("remote-config-store", "_configVersion"), "abc");
    EXPECT_EQ(record("remote-config-store", "cloudPollInterval"), 3000);
    EXPECT_TRUE(record("remote-config-store", "printerConfigs").is_object());

    int queued = 0;
    // The event's key is not known in advance, so the records are scanned by store name instead of
    // looked up.
    for (const auto &[where, value] : records) {
        if (where.first != "analytics-events")
            continue;
        ++queued;
        EXPECT_EQ(where.second.size(), 20u);
        expectShape(value, {{"name", Kind::text}, {"params", Kind::object}}, "analytics-events");
        // Compares the exact text: the two parameters passed in keep their order, and
        // engagement_time_msec is added after them.
        EXPECT_EQ(value["params"].dump(), R"({"eventcode":"gala","image_type":"photo","engagement_time_msec":1})");
    }
    // Without this count the loop would pass even if no event had been stored.
    EXPECT_EQ(queued, 1);

    // No secret reached the file.
    const QByteArray bytes = fileBytes(dbPathIn(dir));
    // Searches the raw bytes instead of the parsed records, so a secret is found wherever it sits
    // in the file, in superseded lines too.
    EXPECT_FALSE(bytes.contains(cloud.lastIssuedToken().toUtf8()));
    EXPECT_FALSE(bytes.contains("pw-ext"));
}
