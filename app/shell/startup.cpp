#include "shell/startup.h"

#include "sources/pellora_api_controller.h"
#include "sources/devices_controller.h"
#include "printing/printer_config_bootstrap.h"
#include "db/database.h"
#include "platform/async.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "platform/utils.h"
#include "platform/worker_pool.h"
#include "shell/startup_steps.h"
#include "shell/station_builder.h"
#include "widgets/common/toast_center.h"
#include "widgets/kiosk/video_library.h"

#include <QDir>
#include <QQmlEngine>
#include <QQmlError>
#include <stdexcept>
#include <string>

namespace halvex {

namespace {

// The video player's native library must load; the kiosk's idle video depends on it.
void initializeVideoPlayer()
{
    const VideoLibrary *video = videoLibrary();
    if (!video)
        throw std::runtime_error(std::string("Failed to initialise the video player (libmpv): ") + videoLibraryError());
    mpv_handle *probe = video->create();
    if (!probe)
        throw std::runtime_error("Failed to initialise the video player (libmpv)");
    video->destroy(probe);
}

// HALVEX_DISCOVERY_INTERFACES ("name=address,address;name=...", empty for none) replaces the
// computer's interface list for discovery, so a test run never sweeps a real network.
DevicesController::Options devicesOptionsFromEnvironment()
{
    DevicesController::Options options;
    if (!qEnvironmentVariableIsSet("HALVEX_DISCOVERY_INTERFACES"))
        return options;
    QList<SystemInterface> interfaces;
    const QString spec = qEnvironmentVariable("HALVEX_DISCOVERY_INTERFACES");
    for (const QString &entry : spec.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        SystemInterface iface;
        iface.name = entry.section(QLatin1Char('='), 0, 0);
        for (const QString &address : entry.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
            iface.addresses << QHostAddress(address);
        interfaces << iface;
    }
    options.listInterfaces = [interfaces] { return interfaces; };
    return options;
}

// HALVEX_WEB_PORTS ("port,port,...") replaces the web server's usual ports (80, then 8080), so a
// test run never takes a port of the machine's.
std::optional<QList<quint16>> webPortsFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("HALVEX_WEB_PORTS"))
        return std::nullopt;
    QList<quint16> ports;
    for (const QString &entry : qEnvironmentVariable("HALVEX_WEB_PORTS").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int port = entry.trimmed().toInt(&ok);
        if (ok && port > 0 && port <= 65535)
            ports << quint16(port);
    }
    return ports;
}

// A device toast as the toast overlay reads it.
QVariantMap toastToMap(const DeviceToast &toast)
{
    const QString look = toast.look == DeviceToast::Look::error     ? QStringLiteral("error")
                         : toast.look == DeviceToast::Look::warning ? QStringLiteral("warning")
                                                                    : QStringLiteral("success");
    return {{QStringLiteral("id"), toast.id},
            {QStringLiteral("title"), toast.title},
            {QStringLiteral("description"), toast.description},
            {QStringLiteral("look"), look},
            {QStringLiteral("autoCloseMs"), toast.autoClose ? qint64(toast.autoClose->count()) : qint64(0)}};
}

// Whether the engine reports an error it caught rather than a diagnostic of a QML type.
// Diagnostics (qmlWarning, qmlInfo: a binding loop, an image that cannot be opened, a
// deprecated syntax) name their type after "QML "; caught exceptions and failed assignments
// carry their own text.
bool isEngineError(const QQmlError &error)
{
    if (error.messageType() == QtDebugMsg || error.messageType() == QtInfoMsg)
        return false;
    return !error.description().startsWith(QLatin1String("QML "));
}

} // namespace

void installCrashLogHandler(QQmlEngine &engine)
{
    // The engine's own printing is off: the errors go to their crash logs only.
    engine.setOutputWarningsToStandardError(false);
    QObject::connect(&engine, &QQmlEngine::warnings, &engine, [](const QList<QQmlError> &errors) {
        for (const QQmlError &error : errors) {
            if (isEngineError(error))
                writeCrashLog(error.toString());
            else
                log::debug(QStringLiteral("[qml] ") + error.toString());
        }
    });
}

QCoro::Task<std::unique_ptr<ProviderScope>> startUp(bool withInterface)
{
    auto scope = std::make_unique<ProviderScope>();
    // The scope holds the station: what start-up made goes with it, the last made first.
    auto station = std::make_shared<StationBuilder>();
    scope->own(station);

    // 1. Reactive values live until their owner disposes them (Signal and Resource never
    //    dispose themselves), and 2. the QML engine is made by the caller once this ends.
    // 3. The desktop window is controlled through the QML window itself.
    // 4. The video player, for the kiosk's idle video: a station without an interface shows
    //    no kiosk, so it does not load the player at all.
    if (withInterface)
        initializeVideoPlayer();

    // The cloud account reads its session from the keyring soon: its client library loads on
    // the pool meanwhile. The pool's threads are started first, as a thread started during a
    // load would wait for it: enough for that load and the two CUPS calls that run at once
    // during start-up.
    startWorkerThreads(4);
    KeychainCredentialStore::prepare();

    // 5.-6. The data folder and the database file in it.
    co_await station->openDatabase();
    db::Database &database = *station->db;

    // 7. The installation's device identifier.
    const QString deviceId = co_await getDeviceId(database);

    // 8. Analytics.
    co_await station->startAnalytics(deviceId);

    // 9. The application version.
    const PackageInfo packageInfo = PackageInfo::current();

    // 10. The remote configuration (never fails; may be empty).
    co_await station->startRemoteConfig();

    // 11. The printer back-end.
    co_await station->startPrinterBackEnd();

    // 12. Companion devices: discovery and the health checks start with it. Its connection
    //     toasts go to the root view's toast overlay.
    station->options.devices = devicesOptionsFromEnvironment();
    station->options.devices.showToast = [](const DeviceToast &toast) { ToastCenter::instance()->show(toastToMap(toast)); };
    station->options.devices.dismissToast = [](const QString &id) { ToastCenter::instance()->dismiss(id); };
    co_await station->startDevices();
    QObject::connect(ToastCenter::instance(), &ToastCenter::gone, station->devices.get(),
                     [target = station->devices.get()](const QString &id) { target->onToastDismissed(id); });

    // 13. The cloud account.
    co_await station->startCloudAccount(deviceId);

    // 14. After an update the cloud login is cleared locally, then the version stored.
    PelloraApiController *apiPtr = station->api.get();
    co_await checkAppVersion(database, packageInfo.versionText(), [apiPtr]() { return apiPtr->clearAuthLocallyAsync(); });

    // 15. Events.
    co_await station->startEvents();

    // 16. The print controller.
    co_await station->startPrinting(packageInfo.versionText());

    // 17. The pool controller, handed to the print controller before anything else runs.
    co_await station->startPools();

    // 18. The photo controller: the photo store, the polls and auto-delete.
    co_await station->startPhotos();

    // 19. Printer configurations named by a new remote configuration version.
    if (station->remote->changed())
        startDetached(loadPrinterConfigs(station->remote, station->print.get(), station->db), QStringLiteral("[startup] "));

    // 20. The web server, 21. started without waiting: the interface comes up whether or not it serves.
    if (const std::optional<QList<quint16>> ports = webPortsFromEnvironment())
        station->options.web.ports = *ports;
    co_await station->startWebServer();
    startDetached(station->web->start(), QStringLiteral("Failed to start web server: "));

    // 22. The crash-log handler is installed with the interface (see main.cpp).

    // 23. The providers, in the scope's order; connectivity follows the cloud account's base address.
    station->startConnectivity();
    station->bindProviders(*scope, packageInfo);
    co_return scope;
}

} // namespace halvex
