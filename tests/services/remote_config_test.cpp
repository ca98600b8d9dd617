// The remote configuration against a local content storage: the ETag cycle, the cache in
// "remote-config-store", the packaged fallback and the companion-file loader.

#include "services/remote_config.h"

#include "fakes/fake_http_server.h"
#include "platform/log.h"
#include "stores_support.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeHttpServer;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

// The maker's content storage: the document under "/halvex/config.json" with an entity tag,
// and companion files beside it.
struct Storage {
    FakeHttpServer server;
    // Read anew for each request, so a test changes the next answer just by assigning to it.
    QByteArray document;
    // Sent exactly as written, so a strong tag needs its quotes in the value. With nothing set,
    // the answer has no ETag header.
    std::optional<QByteArray> etag;

    Storage()
    {
        // The handler keeps a pointer to this object, so a Storage has to stay where it was
        // constructed.
        server.route("GET", QStringLiteral("/halvex/config.json"), [this](const HttpRequest &) {
            HttpResponse r = HttpResponse::json(document);
            if (etag)
                r.withHeader("ETag", *etag);
            return r;
        });
        // Names another printer than the packaged companion file does, so the text alone tells
        // which source a loader used.
        server.route("GET", QStringLiteral("/halvex/studio.pcfg"),
                     [](const HttpRequest &) { return HttpResponse::json(R"({"printer":"Studio"})"); });
    }
    // The result is a plain copy that may outlive the Storage; its address then leads to a closed
    // port.
    [[nodiscard]] RemoteConfig::Options options(const QString &packagedDir) const
    {
        RemoteConfig::Options o;
        o.url = server.url(QStringLiteral("/halvex/config.json"));
        o.packagedDir = packagedDir;
        o.timeoutMs = 3000;
        return o;
    }
};

// Makes a packaged folder with the given bytes as config.json, which need not be valid, and one
// companion file. Both files are flushed and closed when the function returns, so they are
// complete by the time a caller loads them.
QString packagedFolder(const QString &name, const QByteArray &config)
{
    const QString dir = freshDir(name);
    QFile f(dir + QStringLiteral("/config.json"));
    f.open(QIODevice::WriteOnly);
    f.write(config);
    QFile c(dir + QStringLiteral("/packaged.pcfg"));
    c.open(QIODevice::WriteOnly);
    c.write(R"({"printer":"Packaged"})");
    return dir;
}

// Each call is one program start: it runs the whole initialization and waits for it. Calling it
// again with the same database shows what the previous start left in the store.
std::shared_ptr<RemoteConfig> load(const std::shared_ptr<db::Database> &db, const RemoteConfig::Options &options)
{
    return await(RemoteConfig::initialize(db, options));
}

} // namespace

// Plays four starts over one database file: a first fetch, an unchanged tag, a new tag, and that
// new tag once more. The database is closed after each start, so whatever carries over has to come
// from the file.
TEST(RemoteConfig, EntityTagCycleAcrossStarts)
{
    Storage storage;
    const QString packaged = packagedFolder(QStringLiteral("rc-cycle-pkg"), R"({"helpUrl":"packaged"})");
    const QString dir = freshDir(QStringLiteral("rc-cycle"));

    storage.document = R"({"cloudPollInterval":4000,"helpUrl":"https://help.example/a","printerConfigs":{"macos":["studio.pcfg"]}})";
    storage.etag = R"("v1")";
    {
        auto db = openDatabase(dbPathIn(dir));
        auto config = load(db, storage.options(packaged));
        EXPECT_TRUE(config->changed());
        EXPECT_EQ(config->origin(), RemoteConfig::Origin::fetched);
        EXPECT_EQ(config->getInt(QStringLiteral("cloudPollInterval")), 4000);
        // The tag is stored without its quotes, under a key of its own beside the values.
        EXPECT_EQ(await(db->get(remoteConfigStore, QStringLiteral("_configVersion")))->get<std::string>(), "v1");
        // Three top-level keys of the document plus _configVersion make four records.
        EXPECT_EQ(await(db->count(remoteConfigStore)), 4);
        // The document was fetched, so its companion file comes from the storage too.
        EXPECT_EQ(await(config->loader(QStringLiteral("studio.pcfg"))), QStringLiteral(R"({"printer":"Studio"})"));
        await(db->close());
    }

    // Same tag, different body: the values come from the store, not from this answer.
    storage.document = R"({"cloudPollInterval":9999})";
    {
        auto db = openDatabase(dbPathIn(dir));
        auto config = load(db, storage.options(packaged));
        // The server sent a full answer with 9999, yet the equal tag alone decides that nothing
        // has changed.
        EXPECT_FALSE(config->changed());
        EXPECT_EQ(config->origin(), RemoteConfig::Origin::cached);
        EXPECT_EQ(config->getInt(QStringLiteral("cloudPollInterval")), 4000);
        EXPECT_EQ(config->getString(QStringLiteral("helpUrl")), QStringLiteral("https://help.example/a"));
        // The version record shares the store with the values but is not handed out as one of
        // them.
        EXPECT_FALSE(config->get(QStringLiteral("_configVersion")));
        await(db->close());
    }

    // A new version without "helpUrl": gone now and on later starts.
    storage.document = R"({"cloudPollInterval":5000,"printerConfigs":{"macos":[]}})";
    // A new tag replaces the stored document instead of merging into it, so a key absent from the
    // new version must disappear.
    storage.etag = R"("v2")";
    // Start 0 meets v2 for the first time and reports a change; start 1 finds the same tag stored
    // and does not. The values must be equal both times.
    for (int start = 0; start < 2; ++start) {
        auto db = openDatabase(dbPathIn(dir));
        auto config = load(db, storage.options(packaged));
        EXPECT_EQ(config->changed(), start == 0);
        EXPECT_FALSE(config->get(QStringLiteral("helpUrl")));
        // Asks the store as well: a record left there would bring the old link back on the next
        // start that uses the cache.
        EXPECT_FALSE(await(db->get(remoteConfigStore, QStringLiteral("helpUrl"))));
        EXPECT_EQ(config->getInt(QStringLiteral("cloudPollInterval")), 5000);
        await(db->close());
    }
}

TEST(RemoteConfig, AnswersThatCannotBeVersionedFallBackToThePackagedCopy)
{
    Storage storage;
    const QString packaged = packagedFolder(QStringLiteral("rc-tag-pkg"), R"({"helpUrl":"packaged"})");
    auto db = freshDatabase(QStringLiteral("rc-tag"));
    storage.document = R"({"helpUrl":"fetched"})";
    storage.etag = R"("v1")";
    // Fills the store with a good document first, so the cases below can show that it is neither
    // used as a fallback nor overwritten.
    ASSERT_EQ(load(db, storage.options(packaged))->getString(QStringLiteral("helpUrl")), QStringLiteral("fetched"));

    // No ETag, a weak tag, a body that is no object: packaged, even with a cached document.
    const std::pair<std::optional<QByteArray>, QByteArray> answers[] = {
        {std::nullopt, R"({"helpUrl":"fetched"})"},
        {QByteArray(R"(W/"v2")"), R"({"helpUrl":"fetched"})"},
        {QByteArray(R"("v3")"), R"(["not","an","object"])"},
        {QByteArray(R"("v4")"), "{broken"},
    };
    // The first two answers have a good body and an unusable tag. The last two have a good tag and
    // an unusable body: one parses but is an array, the other does not parse at all.
    for (const auto &[etag, body] : answers) {
        storage.etag = etag;
        storage.document = body;
        // A new capture for each case, so that the first line belongs to this load and not to an
        // earlier one.
        log::ScopedLogCapture logs;
        auto config = load(db, storage.options(packaged));
        EXPECT_FALSE(config->changed()) << body.toStdString();
        EXPECT_EQ(config->origin(), RemoteConfig::Origin::packaged);
        EXPECT_EQ(config->getString(QStringLiteral("helpUrl")), QStringLiteral("packaged"));
        ASSERT_FALSE(logs.lines().isEmpty());
        EXPECT_EQ(logs.lines().first().origin, QStringLiteral("remote_config@_load"));
    }
    // The failed attempts left the cached document alone.
    EXPECT_EQ(await(db->get(remoteConfigStore, QStringLiteral("_configVersion")))->get<std::string>(), "v1");
}

TEST(RemoteConfig, WithoutNetworkCompanionFilesComeFromThePackage)
{
    const QString packaged = packagedFolder(QStringLiteral("rc-offline-pkg"), R"({"devicePollInterval":2500})");
    auto db = freshDatabase(QStringLiteral("rc-offline"));
    RemoteConfig::Options options;
    {
        Storage storage;
        // Only the address is kept; the server behind it ends with the block.
        options = storage.options(packaged);
    }  // the storage is gone: nothing listens on its port any more
    auto config = load(db, options);
    EXPECT_EQ(config->origin(), RemoteConfig::Origin::packaged);
    EXPECT_FALSE(config->changed());
    EXPECT_EQ(config->getInt(QStringLiteral("devicePollInterval")), 2500);
    // The text "Packaged" shows that the loader follows the origin of the configuration and does
    // not try the storage's address.
    EXPECT_EQ(await(config->loader(QStringLiteral("packaged.pcfg"))), QStringLiteral(R"({"printer":"Packaged"})"));
    // A file missing from the package is an error here, unlike with the empty configuration
    // further down, where the loader answers nothing.
    EXPECT_THROW(await(config->loader(QStringLiteral("missing.pcfg"))), std::exception);
    // Companion names never leave the configuration's folder.
    for (const char *hostile : {"../config.json", "..", "a/b.pcfg", ""})
        EXPECT_THROW(await(config->loader(QString::fromLatin1(hostile))), std::invalid_argument) << hostile;
}

TEST(RemoteConfig, PlainHttpToAnotherHostIsNeverFetched)
{
    const QString packaged = packagedFolder(QStringLiteral("rc-insecure-pkg"), R"({"helpUrl":"packaged"})");
    auto db = freshDatabase(QStringLiteral("rc-insecure"));
    RemoteConfig::Options options;
    // Names under .invalid never resolve, so even an attempted fetch would end at the packaged
    // copy.
    options.url = QUrl(QStringLiteral("http://config.invalid/halvex/config.json"));
    options.packagedDir = packaged;
    log::ScopedLogCapture logs;
    auto config = load(db, options);
    EXPECT_EQ(config->origin(), RemoteConfig::Origin::packaged);
    // The origin alone would not tell a refusal from a failed lookup; the message about HTTPS
    // does.
    EXPECT_TRUE(logs.contains(QStringLiteral("HTTPS")));

    // A file address is no source either. The tests below use one to reach the packaged copy
    // without any network.
    options.url = QUrl(QStringLiteral("file:///etc/hostname"));
    EXPECT_EQ(load(db, options)->origin(), RemoteConfig::Origin::packaged);
}

// With neither a fetched nor a packaged document, loading still succeeds and gives a configuration
// without values, so a start does not fail over it.
TEST(RemoteConfig, NoReadablePackageGivesAnEmptyConfiguration)
{
    auto db = freshDatabase(QStringLiteral("rc-empty"));
    RemoteConfig::Options options;
    options.url = QUrl(QStringLiteral("file:///nowhere"));
    options.packagedDir = freshDir(QStringLiteral("rc-empty-pkg"));  // holds no config.json
    auto config = load(db, options);
    EXPECT_EQ(config->origin(), RemoteConfig::Origin::empty);
    EXPECT_TRUE(config->values().empty());
    EXPECT_FALSE(config->changed());
    // No folder belongs to an empty configuration, so the loader answers with no value instead of
    // throwing.
    EXPECT_EQ(await(config->loader(QStringLiteral("anything.pcfg"))), std::nullopt);
}

TEST(RemoteConfig, TypedReadersRefuseOtherKinds)
{
    const QString packaged = packagedFolder(QStringLiteral("rc-types-pkg"),
                                            R"({"helpUrl":42,"cloudPollInterval":"3000","updateUrl":null})");
    auto db = freshDatabase(QStringLiteral("rc-types"));
    RemoteConfig::Options options;
    options.url = QUrl(QStringLiteral("file:///nowhere"));
    options.packagedDir = packaged;
    auto config = load(db, options);
    // Nothing is converted: the number 42 is not read as text, nor the text "3000" as a number. A
    // key that is present but null counts as the wrong kind, not as missing.
    EXPECT_THROW((void)config->getString(QStringLiteral("helpUrl")), RemoteConfigTypeError);
    EXPECT_THROW((void)config->getInt(QStringLiteral("cloudPollInterval")), RemoteConfigTypeError);
    EXPECT_THROW((void)config->getString(QStringLiteral("updateUrl")), RemoteConfigTypeError);
    // A key that is absent gives no value and no exception, so callers can fall back to a default
    // of their own.
    EXPECT_EQ(config->getString(QStringLiteral("missingPrinterHelpUrl")), std::nullopt);
    EXPECT_EQ(config->getInt(QStringLiteral("devicePollInterval")), std::nullopt);
}

// Checks the real configuration folder of the source tree, so an edit there that drops a key or
// names a companion file that does not exist fails here.
TEST(RemoteConfig, ThePackagedConfigurationOfTheRepository)
{
    auto db = freshDatabase(QStringLiteral("rc-repo"));
    RemoteConfig::Options options;
    options.url = QUrl(QStringLiteral("file:///nowhere"));
    options.packagedDir = sourcePath(QStringLiteral("config"));
    auto config = load(db, options);
    ASSERT_EQ(config->origin(), RemoteConfig::Origin::packaged);
    EXPECT_EQ(config->getInt(QStringLiteral("devicePollInterval")), 2000);
    EXPECT_EQ(config->getInt(QStringLiteral("cloudPollInterval")), 3000);
    EXPECT_EQ(config->getInt(QStringLiteral("externalPollInterval")), 5000);
    EXPECT_EQ(config->getInt(QStringLiteral("cloudSyncMaxNoPhotosDuration")), 86400000);
    // Has to stop the test when the key is missing, because the next line dereferences the result.
    ASSERT_TRUE(config->get(QStringLiteral("printerConfigs")));
    const auto printerConfigs = *config->get(QStringLiteral("printerConfigs"));
    ASSERT_TRUE(printerConfigs.contains("macos"));
    // Every printer configuration it names lies beside it.
    for (const auto &name : printerConfigs["macos"])
        EXPECT_NO_THROW(await(config->loader(QString::fromStdString(name.get<std::string>()))));
    EXPECT_TRUE(config->get(QStringLiteral("autoSpoofSizes"))->is_object());
    for (const char *link : {"helpUrl", "setupGuideUrl", "missingPrinterHelpUrl"})
        EXPECT_TRUE(config->getString(QString::fromLatin1(link))->startsWith(QStringLiteral("https://"))) << link;
}
