#include "shell/station_builder.h"

#include "db/database.h"
#include "platform/data_paths.h"
#include "printing/printers.h"
#include "shell/providers.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"

namespace halvex {

StationBuilder::StationBuilder(Options options)
    : options(std::move(options))
{
}

StationBuilder::~StationBuilder() = default;

QCoro::Task<void> StationBuilder::openDatabase()
{
    dataFolder = options.dataFolder.isEmpty() ? dataFolderPath() : options.dataFolder;
    db = co_await db::Database::open(databasePath(dataFolder));
}

QCoro::Task<void> StationBuilder::startAnalytics(QString clientId)
{
    Analytics::Settings settings = options.analytics;
    analytics = co_await Analytics::create(std::move(clientId), db, std::move(settings));
}

QCoro::Task<void> StationBuilder::startRemoteConfig()
{
    RemoteConfig::Options remoteOptions = options.remoteConfig;
    remote = co_await RemoteConfig::initialize(db, std::move(remoteOptions));
}

QCoro::Task<void> StationBuilder::startPrinterBackEnd()
{
    co_await Printers::initialize(db);
}

QCoro::Task<void> StationBuilder::startDevices()
{
    DevicesController::Options devicesOptions = options.devices;
    devices = co_await DevicesController::create(db, std::move(devicesOptions));
}

QCoro::Task<void> StationBuilder::startCloudAccount(QString deviceId)
{
    if (!options.cloudUrl.isEmpty())
        co_await db->put(configStore, QStringLiteral("apiUrl"), db::Json(options.cloudUrl.toStdString()));
    api = co_await PelloraApiController::create(db, std::move(deviceId));
}

QCoro::Task<void> StationBuilder::startEvents()
{
    events = co_await EventsController::create(api.get(), db, dataFolder);
}

QCoro::Task<void> StationBuilder::startPrinting(QString appVersion)
{
    PrintController::Options printOptions = options.print;
    print = co_await PrintController::create(analytics, std::move(appVersion), remote, db, std::move(printOptions));
}

QCoro::Task<void> StationBuilder::startPools()
{
    PrintPoolController::Options poolOptions = options.pools;
    pools = co_await PrintPoolController::create(db, std::move(poolOptions));
    if (print)
        print->poolController = pools.get();
}

QCoro::Task<void> StationBuilder::startPhotos()
{
    PhotoController::Options photoOptions = options.photos;
    photoOptions.dataFolder = dataFolder;
    photos = co_await PhotoController::create(remote, api.get(), db, devices.get(), events.get(), print.get(),
                                              std::move(photoOptions));
}

QCoro::Task<void> StationBuilder::startWebServer()
{
    WebServerController::Options webOptions = options.web;
    co_await startWebServer(std::move(webOptions));
}

QCoro::Task<void> StationBuilder::startWebServer(WebServerController::Options webOptions)
{
    WebServerController::Collaborators collaborators{api.get(),    db,         devices.get(),
                                                     events.get(), photos.get(), print.get()};
    web = co_await WebServerController::create(std::move(collaborators), std::move(webOptions));
}

void StationBuilder::startConnectivity()
{
    std::unique_ptr<ConnectionTypeSource> source =
        options.connectionSource ? options.connectionSource() : std::make_unique<InterfaceConnectionSource>();
    PelloraApiController *account = api.get();
    connectivity = std::make_shared<ConnectivityMonitor>(std::move(source), [account]() -> std::optional<QString> {
        if (!account)
            return std::nullopt;
        const auto &url = account->apiUrl.value();
        return url && !url->isEmpty() ? url : std::nullopt;
    });
}

void StationBuilder::bindProviders(ProviderScope &scope, const PackageInfo &packageInfo) const
{
    scope.bind(QStringLiteral("packageInfo"),
               QVariantMap{{QStringLiteral("version"), packageInfo.version},
                           {QStringLiteral("buildNumber"), packageInfo.buildNumber},
                           {QStringLiteral("versionText"), packageInfo.versionText()}});
    scope.bindDatabase(db);
    auto disposer = [](const auto &part) -> std::function<void()> {
        if (!part)
            return {};
        return [part] { part->dispose(); };
    };
    scope.bindObject(QStringLiteral("analytics"), analytics, disposer(analytics));
    scope.bind(QStringLiteral("directory"), dataFolder);
    scope.bindObject(QStringLiteral("remoteConfig"), remote);
    scope.bindObject(QStringLiteral("devicesController"), devices, disposer(devices));
    scope.bindObject(QStringLiteral("eventsController"), events, disposer(events));
    scope.bindObject(QStringLiteral("photoController"), photos, disposer(photos));
    scope.bindObject(QStringLiteral("printController"), print, disposer(print));
    scope.bindObject(QStringLiteral("printPoolController"), pools, disposer(pools));
    scope.bindObject(QStringLiteral("pelloraApiController"), api, disposer(api));
    scope.bindObject(QStringLiteral("connectivity"), connectivity);
    scope.bindObject(QStringLiteral("webServerController"), web, disposer(web));
}

void StationBuilder::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    if (web)
        web->dispose();
    if (photos)
        photos->dispose();
    if (pools)
        pools->dispose();
    if (print)
        print->dispose();
    if (events)
        events->dispose();
    if (api)
        api->dispose();
    if (devices)
        devices->dispose();
    if (analytics)
        analytics->dispose();
}

QCoro::Task<void> StationBuilder::close()
{
    if (web && !m_disposed)
        co_await web->stop();
    dispose();
    // What the parts hold of the database ends before the database does.
    connectivity.reset();
    web.reset();
    photos.reset();
    pools.reset();
    print.reset();
    events.reset();
    api.reset();
    devices.reset();
    remote.reset();
    analytics.reset();
    if (db && !db->isClosed())
        co_await db->close();
}

} // namespace halvex
