#pragma once

// The station builder: makes the station's long-lived objects over one data folder in the
// order start-up makes them, wires them to each other and holds them. Start-up, the test rigs
// and the benchmarks build their stations here; what differs between them (the data folder,
// the peers' addresses, timers and stand-ins) is in the options, and which parts exist is
// which start calls they make.

#include "platform/connectivity_monitor.h"
#include "printing/print_controller.h"
#include "printing/print_pool_controller.h"
#include "server/web_server_controller.h"
#include "services/analytics.h"
#include "services/remote_config.h"
#include "shell/startup_steps.h"
#include "sources/devices_controller.h"
#include "sources/photo_controller.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace halvex {

class EventsController;
class PelloraApiController;
class ProviderScope;

namespace db {
class Database;
}

class StationBuilder
{
public:
    // What each part starts with; a part reads its options when it starts. The defaults are
    // the product's.
    struct Options {
        // The data folder, holding the database file ("pellora" in the documents folder when empty).
        QString dataFolder;
        Analytics::Settings analytics;
        RemoteConfig::Options remoteConfig;
        // The cloud's base address, stored before the cloud account starts (the stored one,
        // else the built-in one, when empty).
        QString cloudUrl;
        DevicesController::Options devices;
        PrintController::Options print;
        PrintPoolController::Options pools;
        // Its data folder is the station's.
        PhotoController::Options photos;
        WebServerController::Options web;
        // The network change events connectivity follows (the computer's interfaces when empty).
        std::function<std::unique_ptr<ConnectionTypeSource>()> connectionSource;
    };

    explicit StationBuilder(Options options = {});
    // Destroys the parts, the last made first (dispose() is not implied: the provider scope
    // disposes the parts it hands out in its own order).
    ~StationBuilder();
    StationBuilder(const StationBuilder &) = delete;
    StationBuilder &operator=(const StationBuilder &) = delete;

    // The parts, in start-up's order. Each is handed the parts made before it; one not made
    // is null to those after it.
    QCoro::Task<void> openDatabase();
    QCoro::Task<void> startAnalytics(QString clientId);
    // Never fails; the configuration may be empty.
    QCoro::Task<void> startRemoteConfig();
    // The printer back-end over the database (CUPS, as the environment names its server).
    QCoro::Task<void> startPrinterBackEnd();
    QCoro::Task<void> startDevices();
    QCoro::Task<void> startCloudAccount(QString deviceId);
    QCoro::Task<void> startEvents();
    QCoro::Task<void> startPrinting(QString appVersion);
    // Handed to the print controller before anything else runs.
    QCoro::Task<void> startPools();
    QCoro::Task<void> startPhotos();
    // Made, not yet serving: start it with web->start().
    QCoro::Task<void> startWebServer();
    QCoro::Task<void> startWebServer(WebServerController::Options options);
    // Follows the cloud account's base address.
    void startConnectivity();

    // Binds the providers, in the scope's order, each controller with its dispose action.
    void bindProviders(ProviderScope &scope, const PackageInfo &packageInfo) const;

    // Disposes of what was made, each before what it uses (the reverse of the order made); once.
    void dispose();
    // Stops the web server, disposes of everything, lets the parts go (the last made first)
    // and closes the database.
    QCoro::Task<void> close();

    Options options;
    QString dataFolder;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<RemoteConfig> remote;
    std::shared_ptr<DevicesController> devices;
    std::shared_ptr<PelloraApiController> api;
    std::shared_ptr<EventsController> events;
    std::shared_ptr<PrintController> print;
    std::shared_ptr<PrintPoolController> pools;
    std::shared_ptr<PhotoController> photos;
    std::shared_ptr<WebServerController> web;
    std::shared_ptr<ConnectivityMonitor> connectivity;

private:
    bool m_disposed = false;
};

} // namespace halvex
