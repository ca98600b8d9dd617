// The remote configuration's printer configurations applied to the installed printers.

#include "printing/print_controller.h"
#include "platform/log.h"
#include "print_fixture.h"
#include "printing/printer_config.h"
#include "printing/printer_config_bootstrap.h"

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

// Runs loadPrinterConfigs with a packaged remote configuration and checks its effect on installed
// printers, through the database and the log. A test calls start() with the configuration values
// and the files they name, which builds the remote configuration and then the print controller on
// it. The load reads the list for the current platform, takes each file in turn and stores its
// settings for the printer named inside it. A bad entry costs only itself, while a malformed list
// ends the whole run.
class BootstrapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed first, so that whatever is created below keeps its credentials in memory.
        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        db = openDatabase(QStringLiteral("db-") + name);
        await(Printers::initialize(db));
        analytics = offlineAnalytics(db);
    }

    // The controller is empty if start() failed. It goes before the analytics it was given, and
    // the database they both use closes last.
    void TearDown() override
    {
        if (controller)
            controller->dispose();
        controller.reset();
        analytics->dispose();
        await(db->close());
    }

    void start(const db::Json &values, const QMap<QString, QByteArray> &files = {})
    {
        remote = packagedConfig(db, QStringLiteral("config-") + name, values, files);
        PrintController::Options options;
        // Longer than any test, so no periodic poll changes the printer list in the middle of one.
        options.pollInterval = 1h;
        controller = await(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, options));
    }

    // The printer is named inside the file; the file's own name plays no part in choosing it. The
    // one options record is keyed by page size and mode, as in the store.
    static QByteArray pcfg(const char *printer, const char *platform, const char *finish)
    {
        db::Json config = {{"printer", printer},
                           {"platform", platform},
                           {"driverName", "Halvex Test Photo Printer"},
                           {"rotateLandscapeImages", true},
                           {"options", {{"w288h432/normal", {{"Finish", finish}, {"page-top", "1.00"}}}}}};
        return QByteArray::fromStdString(config.dump());
    }

    QString name;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<RemoteConfig> remote;
    std::unique_ptr<PrintController> controller;
};

} // namespace

TEST_F(BootstrapTest, AppliesFilesToTheirPrintersOneByOne)
{
    const std::string platform = printerConfigPlatform.toStdString();
    // Always differs from the current platform: on macOS it is "windows", anywhere else "macos".
    const std::string other = platform == "macos" ? "windows" : "macos";
    // Good and bad entries are mixed on purpose: the last ones are reached only if the earlier
    // failures did not stop the loop. One name has no file and one entry is not even a string.
    db::Json values = {{"printerConfigs", {{platform, {"broken.pcfg", "photo.pcfg", "prefix.pcfg", "foreign.pcfg",
                                                       "hires.pcfg", "missing.pcfg", 42}}}}};
    // The foreign file names the same printer as the photo file but with another finish, so
    // applying it would replace the "Matte" expected below. The prefix file names "halvex", which
    // only begins the installed names and must match none.
    start(values, {{"broken.pcfg", "{not json"},
                   {"photo.pcfg", pcfg("halvex_photo", platform.c_str(), "Matte")},
                   {"prefix.pcfg", pcfg("halvex", platform.c_str(), "Matte")},
                   {"foreign.pcfg", pcfg("halvex_photo", other.c_str(), "Luster")},
                   {"hires.pcfg", pcfg("halvex_hires", platform.c_str(), "Matte")}});
    // The operator saved the hires printer's settings here: they stay as they are.
    await(db->put(QStringLiteral("printer-options-modified"), QStringLiteral("halvex_hires"), true));
    // A finish different from the file's, so an overwrite would show.
    await(db->put(QStringLiteral("printer-options"), QStringLiteral("halvex_hires/w288h432/normal"), db::Json{{"Finish", "Glossy"}}));

    log::ScopedLogCapture log;
    await(loadPrinterConfigs(remote, controller.get(), db));

    EXPECT_TRUE(log.contains(QStringLiteral("unable to load config for broken.pcfg: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("updated config for halvex_photo (from pcfg: halvex_photo)")));
    EXPECT_EQ(*await(db->get(QStringLiteral("printer-options"), QStringLiteral("halvex_photo/w288h432/normal"))),
              (db::Json{{"Finish", "Matte"}, {"page-top", "1.00"}}));
    EXPECT_EQ(*await(db->get(QStringLiteral("printer-rotate-landscape"), QStringLiteral("halvex_photo"))), true);
    EXPECT_TRUE(log.contains(QStringLiteral("no installed printer for config halvex")));
    EXPECT_TRUE(log.contains(QStringLiteral("unable to load config for foreign.pcfg: Configuration is not for on this platform")));
    EXPECT_TRUE(log.contains(QStringLiteral("user modified halvex_hires config, skipping")));
    EXPECT_EQ(*await(db->get(QStringLiteral("printer-options"), QStringLiteral("halvex_hires/w288h432/normal"))),
              (db::Json{{"Finish", "Glossy"}}));
    EXPECT_TRUE(log.contains(QStringLiteral("unable to load config for missing.pcfg: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("unable to load config for 42: ")));
    EXPECT_FALSE(await(db->exists(QStringLiteral("printer-options-modified"), QStringLiteral("halvex_photo"))))
        << "an applied configuration is not marked as the operator's";
}

TEST_F(BootstrapTest, WithoutConfigurationsOnlyTheSizesAreRefreshed)
{
    start(db::Json::object());
    controller->selectedPrinter.set(controller->printers.get().front());
    // The first list of sizes must be complete before the store changes; otherwise it could
    // already reflect the change and the refresh would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return controller->printSizes.state() == ResourceState::ready; }));
    // Written past the controller, which therefore learns of it only by loading the sizes again.
    await(db->put(QStringLiteral("printer-disabled-sizes"), controller->selectedPrinter.get()->name,
                  db::Json::array({"5x7/normal"})));
    log::ScopedLogCapture log;
    await(loadPrinterConfigs(remote, controller.get(), db));
    // These words occur in the messages for applied and for unreadable files, so their absence
    // shows that no file was handled.
    EXPECT_FALSE(log.contains(QStringLiteral("config for")));
    bool has5x7 = false;
    for (const PrintSizePtr &s : controller->printSizes.value()->at(PrintMode::normal))
        has5x7 |= s->pageSize == QStringLiteral("5x7");
    EXPECT_FALSE(has5x7) << "the refreshed sizes reflect the stored settings";
}

TEST_F(BootstrapTest, MalformedMemberEndsTheRun)
{
    // A list where an object keyed by platform belongs. The second start has that object, but a
    // bare string in place of the list of files. Both errors reach the caller instead of being
    // logged and skipped.
    start(db::Json{{"printerConfigs", db::Json::array({"x.pcfg"})}});
    EXPECT_ANY_THROW(await(loadPrinterConfigs(remote, controller.get(), db)));
    start(db::Json{{"printerConfigs", {{printerConfigPlatform.toStdString(), "x.pcfg"}}}});
    EXPECT_ANY_THROW(await(loadPrinterConfigs(remote, controller.get(), db)));
}
