// The station builder: the parts handed to each other and to the provider scope, a part not
// made left null to those after it, and the end of a station. Against the private cupsd.

#include "db/database.h"
#include "shell/providers.h"
#include "shell/station_builder.h"
#include "support/station_controllers.h"
#include "support/loopback_web.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

// A connection source that never changes.
class FixedConnectionSource : public ConnectionTypeSource
{
public:
    [[nodiscard]] QList<ConnectionType> current() const override { return {ConnectionType::ethernet}; }
};

// Every part, kept off every network but loopback.
struct WholeStation : StationControllers {
    explicit WholeStation(const QString &name)
    {
        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        options.cloudUrl = QStringLiteral("http://127.0.0.1:9/cloud");
        options.devices.autoStart = false;
        options.devices.usbShimPath = QStringLiteral("/nonexistent/libusbmux_shim.so");
        options.devices.listInterfaces = [] { return QList<SystemInterface>{}; };
        options.photos.startTimers = false;
        options.connectionSource = [] { return std::make_unique<FixedConnectionSource>(); };
        openDatabase(name);
        options.web = loopbackWebOptions(dataFolder);
        await(startAnalytics(QStringLiteral("station-test")));
        startRemoteConfig(name, db::Json::object());
        await(startPrinterBackEnd());
        await(startDevices());
        await(startCloudAccount(QStringLiteral("station-device")));
        await(startEvents());
        await(StationBuilder::startPrinting(QStringLiteral("1.0.0.1")));
        await(startPools());
        await(startPhotos());
        await(startWebServer());
        startConnectivity();
    }
    ~WholeStation() { dispose(); }
};

} // namespace

TEST(StationBuilder, HandsEachPartToTheScopeUnderItsProviderName)
{
    WholeStation station(QStringLiteral("station-scope"));
    ProviderScope scope;
    station.bindProviders(scope, PackageInfo{QStringLiteral("2.4.1"), QStringLiteral("57")});
    Providers *providers = scope.providers();

    EXPECT_EQ(providers->packageInfo().toMap().value(QStringLiteral("versionText")).toString(), QStringLiteral("2.4.1.57"));
    ASSERT_NE(providers->database(), nullptr);
    EXPECT_EQ(providers->database()->database(), station.db);
    EXPECT_EQ(providers->directory(), station.dataFolder);
    EXPECT_EQ(providers->analytics(), station.analytics.get());
    EXPECT_EQ(providers->remoteConfig(), station.remote.get());
    EXPECT_EQ(providers->devicesController(), station.devices.get());
    EXPECT_EQ(providers->eventsController(), station.events.get());
    EXPECT_EQ(providers->photoController(), station.photos.get());
    EXPECT_EQ(providers->printController(), station.print.get());
    EXPECT_EQ(providers->printPoolController(), station.pools.get());
    EXPECT_EQ(providers->pelloraApiController(), station.api.get());
    EXPECT_EQ(providers->connectivity(), station.connectivity.get());
    EXPECT_EQ(providers->webServerController(), station.web.get());

    // The scope disposes what it hands out.
    scope.dispose();
    EXPECT_TRUE(station.web->isDisposed());
    EXPECT_TRUE(station.photos->isDisposed());
    EXPECT_TRUE(station.devices->isDisposed());
}

TEST(StationBuilder, WiresThePartsToEachOther)
{
    WholeStation station(QStringLiteral("station-wiring"));
    // The pools reach the print controller before anything else runs.
    EXPECT_EQ(station.print->poolController, station.pools.get());
    // The cloud address given is the account's.
    EXPECT_TRUE(waitUntil([&] { return station.api->currentApiUrl() == QStringLiteral("http://127.0.0.1:9/cloud"); }));
    const db::Value stored = await(station.db->get(configStore, QStringLiteral("apiUrl")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, db::Json("http://127.0.0.1:9/cloud"));
    // The data folder holds the database.
    EXPECT_EQ(station.db->path(), databasePath(station.dataFolder));
}

// A station of only some parts (the benchmarks' and the web tests' print road): what is not
// made stays null, the parts after it are made without it, and the scope binds nothing in
// its place.
TEST(StationBuilder, LeavesAPartNotMadeNull)
{
    CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
    StationControllers station;
    station.openDatabase(QStringLiteral("station-some"));
    station.startRemoteConfig(QStringLiteral("station-some"), db::Json::object());
    station.startPrinting();
    await(station.startEvents());
    station.options.photos.startTimers = false;
    await(station.startPhotos());
    await(station.startWebServer(loopbackWebOptions(station.dataFolder)));
    EXPECT_EQ(station.api, nullptr);
    EXPECT_EQ(station.devices, nullptr);
    EXPECT_EQ(station.pools, nullptr);
    EXPECT_EQ(station.print->poolController, nullptr);
    ASSERT_NE(station.photos, nullptr);
    ASSERT_NE(station.web, nullptr);

    ProviderScope scope;
    station.bindProviders(scope, PackageInfo{QStringLiteral("1.0.0"), QStringLiteral("1")});
    EXPECT_EQ(scope.providers()->pelloraApiController(), nullptr);
    EXPECT_EQ(scope.providers()->devicesController(), nullptr);
    EXPECT_EQ(scope.providers()->connectivity(), nullptr);
    EXPECT_EQ(scope.providers()->photoController(), station.photos.get());
    scope.dispose();
    station.dispose();
}

TEST(StationBuilder, CloseStopsServingDisposesAndClosesTheDatabase)
{
    WholeStation station(QStringLiteral("station-close"));
    await(station.web->start());
    ASSERT_GT(station.web->port.get(), 0);
    std::shared_ptr<WebServerController> web = station.web;
    std::shared_ptr<PhotoController> photos = station.photos;
    std::shared_ptr<db::Database> db = station.db;

    await(station.close());
    EXPECT_TRUE(web->isDisposed());
    EXPECT_TRUE(photos->isDisposed());
    EXPECT_FALSE(web->isRunning.get());
    EXPECT_TRUE(db->isClosed());
    // The parts are let go; a second close does nothing.
    EXPECT_EQ(station.print, nullptr);
    EXPECT_EQ(station.web, nullptr);
    await(station.close());
}
