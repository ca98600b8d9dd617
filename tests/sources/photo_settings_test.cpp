// Per-event photo settings on a real database file: size overrides, copy folder, the
// external source with its password in the credential store, auto-print rule and cursor.

#include "sources/photo_settings.h"

#include "models/size_override.h"
#include "platform/log.h"
#include "stores_support.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

// Runs PhotoSettings against a fresh database file per test and checks most settings from two
// sides: what the getters return, and the raw record that ends up in the store. SetUp installs an
// in-memory credential store before the settings are built, so tests can look at secrets apart
// from the database. Tests that need damaged, partial or older data put the raw record themselves
// and then read it through the settings. Every record belongs to one event code, mostly the shared
// "gala".
class PhotoSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        credentials = installMemoryCredentials();
        // Naming the database after the running test keeps one test's records out of the next.
        db = freshDatabase(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        settings = std::make_unique<PhotoSettings>(db);
    }

    std::shared_ptr<MemoryCredentialStore> credentials;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<PhotoSettings> settings;
    const QString ev = QStringLiteral("gala");
};

} // namespace

TEST_F(PhotoSettingsTest, SizeOverridesTakeOnlyValidTexts)
{
    await(settings->setSizeOverride(ev, QStringLiteral("1200x1800"), QStringLiteral("1800x1200:r")));
    await(settings->setSizeOverride(ev, QStringLiteral("600x400"), QStringLiteral("1200x800")));
    // A second override for the same size replaces the first, so 600x400 ends as 1800x1200 and the
    // map holds two entries, not three.
    await(settings->setSizeOverride(ev, QStringLiteral("600x400"), QStringLiteral("1800x1200")));
    EXPECT_EQ(await(settings->getSizeOverrides(ev)),
              (SizeOverrides{{QStringLiteral("1200x1800"), QStringLiteral("1800x1200:r")},
                             {QStringLiteral("600x400"), QStringLiteral("1800x1200")}}));

    log::ScopedLogCapture logs;
    // The separator has to be a lower-case x, so this target is refused. The next call is refused
    // for its key, which has a suffix but no size. Neither throws: each leaves one log line.
    await(settings->setSizeOverride(ev, QStringLiteral("1200x1800"), QStringLiteral("1200X1800")));
    await(settings->setSizeOverride(ev, QStringLiteral(":r"), QStringLiteral("1200x1800")));
    ASSERT_EQ(logs.lines().size(), 2);
    EXPECT_EQ(logs.lines()[0].message, QStringLiteral("Invalid size format: 1200x1800 -> 1200X1800"));
    EXPECT_EQ(logs.lines()[0].origin, QStringLiteral("photo_controller@setSizeOverride"));
    // A refused write must not disturb the value already stored for that size.
    EXPECT_EQ(await(settings->getSizeOverrides(ev)).value(QStringLiteral("1200x1800")), QStringLiteral("1800x1200:r"));
}

TEST_F(PhotoSettingsTest, RemovingTheLastOverrideDeletesTheRecord)
{
    await(settings->setSizeOverride(ev, QStringLiteral("1200x1800"), QStringLiteral("1800x1200:r")));
    await(settings->setSizeOverride(ev, QStringLiteral("600x400"), QStringLiteral("1200x800")));
    // Removing a size that has no override leaves the record as it was.
    await(settings->removeSizeOverride(ev, QStringLiteral("9x9")));
    EXPECT_EQ(await(db->get(sizeOverridesStore, ev))->dump(), R"({"1200x1800":"1800x1200:r","600x400":"1200x800"})");
    await(settings->removeSizeOverride(ev, QStringLiteral("1200x1800")));
    await(settings->removeSizeOverride(ev, QStringLiteral("600x400")));
    // Once the last entry goes, the whole record goes too, so no empty object stays behind in the
    // store.
    EXPECT_FALSE(await(db->get(sizeOverridesStore, ev)));

    await(settings->setSizeOverride(ev, QStringLiteral("600x400"), QStringLiteral("1200x800")));
    await(settings->clearSizeOverrides(ev));
    EXPECT_TRUE(await(settings->getSizeOverrides(ev)).isEmpty());
}

TEST_F(PhotoSettingsTest, AnUnreadableOverrideRecordReadsAsEmpty)
{
    // The target is a number where text is expected. That one bad value makes the whole read come
    // back empty, with a single log line and no exception.
    await(db->put(sizeOverridesStore, ev, Json::parse(R"({"1200x1800":5})")));
    log::ScopedLogCapture logs;
    EXPECT_TRUE(await(settings->getSizeOverrides(ev)).isEmpty());
    ASSERT_EQ(logs.lines().size(), 1);
    EXPECT_TRUE(logs.lines()[0].message.startsWith(QStringLiteral("Failed to get size overrides for gala: ")));
    EXPECT_EQ(logs.lines()[0].origin, QStringLiteral("photo_controller@getSizeOverrides"));
}

TEST_F(PhotoSettingsTest, CopyFolder)
{
    EXPECT_FALSE(await(settings->getMirrorPath(ev)));
    await(settings->setMirrorPath(ev, QStringLiteral("/Volumes/USB/gala")));
    EXPECT_EQ(await(settings->getMirrorPath(ev)), QStringLiteral("/Volumes/USB/gala"));
    // The folder sits in the main store under the event code plus "-mirror-path", as plain text.
    EXPECT_EQ(await(db->get(db::mainStore, QStringLiteral("gala-mirror-path")))->get<std::string>(), "/Volumes/USB/gala");
    // Passing nullopt deletes the record instead of storing a null.
    await(settings->setMirrorPath(ev, std::nullopt));
    EXPECT_FALSE(await(db->get(db::mainStore, QStringLiteral("gala-mirror-path"))));
}

TEST_F(PhotoSettingsTest, TheExternalSourcePasswordLivesInTheCredentialStore)
{
    await(settings->setExternalSource(ev, true, QStringLiteral("hunter2-secret"), QStringLiteral("https://sub.example/api")));
    // The exact dump shows that the record has no password field at all, and that a new source
    // starts with a null cursor.
    EXPECT_EQ(await(db->get(externalSourcesStore, ev))->dump(),
              R"({"url":"https://sub.example/api","enabled":true,"since":null})");
    EXPECT_EQ(credentials->items().value(PhotoSettings::externalSourceCredentialItem(ev)),
              QStringLiteral("hunter2-secret"));
    // The raw bytes of the file are searched because a secret could be in the file without being
    // part of the current record.
    EXPECT_FALSE(fileBytes(db->path()).contains("hunter2-secret"));
    const auto source = await(settings->getExternalSource(ev));
    ASSERT_TRUE(source);
    // The getter puts the two halves together: the password from the credential store joins the
    // fields of the record.
    EXPECT_EQ(source->dump(), R"({"url":"https://sub.example/api","password":"hunter2-secret","enabled":true,"since":null})");

    // Setting it anew restarts the cursor.
    Json cursor = Json::object();
    // Gives the cursor a value first, so that the null expected below can only come from setting
    // the source again.
    cursor["since"] = "2024-05-01T10:00:00Z";
    await(db->put(externalSourcesStore, ev, cursor, true));
    await(settings->setExternalSource(ev, false, QStringLiteral("new-secret"), QStringLiteral("https://sub.example/api")));
    // The source is now disabled and is still returned, so callers have to look at "enabled"
    // themselves.
    EXPECT_TRUE((*await(settings->getExternalSource(ev)))["since"].is_null());
    EXPECT_EQ((*await(settings->getExternalSource(ev)))["password"], "new-secret");

    await(settings->removeExternalSource(ev));
    EXPECT_FALSE(await(settings->getExternalSource(ev)));
    // Removal has to clear both places, or the password would outlive the source it belongs to.
    EXPECT_FALSE(credentials->items().contains(PhotoSettings::externalSourceCredentialItem(ev)));
    await(settings->removeExternalSource(ev));  // also when there is none
}

TEST_F(PhotoSettingsTest, AnOlderRecordsPasswordIsReadThenMovedOutOfTheFile)
{
    await(db->put(externalSourcesStore, ev,
                  Json::parse(R"({"url":"https://sub.example/a","password":"old-clear-text","enabled":true,"since":"c1"})")));
    // A second source without a password, there to show that the migration counts only records
    // that had one to move.
    await(db->put(externalSourcesStore, QStringLiteral("plain"),
                  Json::parse(R"({"url":"https://sub.example/b","enabled":false,"since":null})")));
    // Proves that the clear text can be found in the file before the migration, which gives the
    // later check for its absence a meaning.
    ASSERT_TRUE(fileBytes(db->path()).contains("old-clear-text"));
    // Before the migration the getter falls back to the password inside the record.
    EXPECT_EQ((*await(settings->getExternalSource(ev)))["password"], "old-clear-text");

    // The result is the number of passwords moved: two records exist, one held a password, so 1.
    EXPECT_EQ(await(settings->migrateExternalSourcePasswords()), 1);
    EXPECT_FALSE(fileBytes(db->path()).contains("old-clear-text"));
    // Only the password leaves the record. The cursor "c1" survives, whereas setExternalSource
    // would have reset it to null.
    EXPECT_EQ(await(db->get(externalSourcesStore, ev))->dump(), R"({"url":"https://sub.example/a","enabled":true,"since":"c1"})");
    EXPECT_EQ((*await(settings->getExternalSource(ev)))["password"], "old-clear-text");
    // A second run finds nothing left to move, so the migration can be repeated.
    EXPECT_EQ(await(settings->migrateExternalSourcePasswords()), 0);
}

TEST_F(PhotoSettingsTest, AutoprintRuleRoundTrip)
{
    // With no record stored, the getter answers with the default rule.
    EXPECT_EQ(await(settings->getCloudAutoprintConfig(ev)), CloudAutoprintConfig());
    await(settings->setCloudAutoprintConfig(ev, CloudAutoprintConfig({QStringLiteral("layout")}, 2)));
    EXPECT_EQ(await(db->get(cloudAutoprintConfigStore, ev))->dump(), R"({"enabledTypes":["layout"],"additionalCopies":2})");
    EXPECT_EQ(await(settings->getCloudAutoprintConfig(ev)), CloudAutoprintConfig({QStringLiteral("layout")}, 2));
    // A record with "copies" in place of "additionalCopies" and no type list still reads: 2
    // becomes the additional copies, and the missing list means all types.
    await(db->put(cloudAutoprintConfigStore, ev, Json::parse(R"({"copies":2})")));
    EXPECT_EQ(await(settings->getCloudAutoprintConfig(ev)), CloudAutoprintConfig(CloudAutoprintConfig::allTypes, 2));
    EXPECT_EQ(settings->getCloudSyncMode(), CloudSyncMode::allImages);
}

TEST_F(PhotoSettingsTest, CloudCursor)
{
    EXPECT_FALSE(await(settings->eventHasQueryTimestamp(ev)));
    // A record that holds only the flag does not count as a cursor; the timestamp decides.
    await(db->put(cloudCursorStore, ev, Json::parse(R"({"autoprintNextBatch":false})")));
    EXPECT_FALSE(await(settings->eventHasQueryTimestamp(ev)));

    // The time carries an offset of 7200 seconds, so 12:30:15.250 local has to be stored as
    // 10:30:15.250Z.
    const QDateTime when(QDate(2024, 5, 1), QTime(12, 30, 15, 250), Qt::OffsetFromUTC, 7200);
    await(settings->eventSetQueryTimestamp(ev, when, false));
    EXPECT_EQ(await(db->get(cloudCursorStore, ev))->dump(),
              R"({"autoprintNextBatch":false,"timestamp":"2024-05-01T10:30:15.250Z"})");
    EXPECT_TRUE(await(settings->eventHasQueryTimestamp(ev)));
    // The poll moving the cursor sets the flag again.
    await(settings->eventSetQueryTimestampMicros(ev, 1714559415250001));
    const db::Value cursor = await(db->get(cloudCursorStore, ev));
    EXPECT_EQ((*cursor)["autoprintNextBatch"], true);
    // The value ends in 250001 microseconds, which milliseconds cannot hold, so six digits are
    // written.
    EXPECT_EQ((*cursor)["timestamp"], "2024-05-01T10:30:15.250001Z");

    // The fraction has three digits when the microseconds are a whole number of milliseconds and
    // six otherwise: 123000 gives .123, 123400 gives .123400, and zero still gives .000.
    const std::pair<qint64, const char *> formats[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1714559415000000, "2024-05-01T10:30:15.000Z"},
        {1714559415123400, "2024-05-01T10:30:15.123400Z"},
        {1714559415123000, "2024-05-01T10:30:15.123Z"},
    };
    for (const auto &[micros, text] : formats)
        EXPECT_EQ(PhotoSettings::formatCursorTime(micros), QString::fromLatin1(text)) << micros;
}
