#include "shell/startup.h"

#include "services/analytics.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "printing/print_controller.h"
#include "sources/devices_controller.h"
#include "sources/photo_controller.h"
#include "printing/print_pool_controller.h"
#include "printing/printer_config_bootstrap.h"
#include "db/database.h"
#include "printing/printers.h"
#include "services/remote_config.h"
#include "server/web_server_controller.h"
#include "platform/async.h"
#include "platform/connectivity_monitor.h"
#include "platform/log.h"
#include "shell/startup_steps.h"
#include "widgets/common/toast_center.h"

#include <QDir>
#include <QQmlEngine>
#include <QQmlError>
#include <clocale>
#include <mpv/client.h>

namespace halvex {

namespace {

// The video player's native library must load; the kiosk's idle video depends on it.
void initializeVideoPlayer()
{
    std::setlocale(LC_NUMERIC, "C");  // libmpv refuses to start under a locale with decimal commas
    mpv_handle *probe = mpv_create();
    if (!probe)
        throw std::runtime_error("Failed to initialise the video player (libmpv)");
    mpv_destroy(probe);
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

QCoro::Task<std::unique_ptr<ProviderScope>> startUp()
{
    auto scope = std::make_unique<ProviderScope>();

    // 1. Reactive values live until their owner disposes them (Signal and Resource never
    //    dispose themselves), and 2. the QML engine is made by the caller once this ends.
    // 3. The desktop window is controlled through the QML window itself.
    // 4. The video player.
    initializeVideoPlayer();

    // 5.-6. The data folder and the database file in it.
    const QString dataFolder = dataFolderPath();
    std::shared_ptr<db::Database> database = co_await db::Database::open(databasePath(dataFolder));
    scope->own(database);

    // 7. The installation's device identifier.
    const QString deviceId = co_await getDeviceId(*database);

    // 8. Analytics.
    std::shared_ptr<Analytics> analytics = co_await Analytics::create(deviceId, database);
    scope->own(analytics);

    // 9. The application version.
    const PackageInfo packageInfo = PackageInfo::current();

    // 10. The remote configuration (never fails; may be empty).
    std::shared_ptr<RemoteConfig> remoteConfig = co_await RemoteConfig::initialize(database);
    scope->own(remoteConfig);

    // 11. The printer back-end.
    co_await Printers::initialize(database);

    // 12. Companion devices: discovery and the health checks start with it. Its connection
    //     toasts go to the root view's toast overlay.
    DevicesController::Options deviceOptions = devicesOptionsFromEnvironment();
    deviceOptions.showToast = [](const DeviceToast &toast) { ToastCenter::instance()->show(toastToMap(toast)); };
    deviceOptions.dismissToast = [](const QString &id) { ToastCenter::instance()->dismiss(id); };
    std::shared_ptr<DevicesController> devices = co_await DevicesController::create(database, deviceOptions);
    scope->own(devices);
    QObject::connect(ToastCenter::instance(), &ToastCenter::gone, devices.get(),
                     [target = devices.get()](const QString &id) { target->onToastDismissed(id); });

    // 13. The cloud account.
    std::shared_ptr<PelloraApiController> api = co_await PelloraApiController::create(database, deviceId);
    scope->own(api);

    // 14. After an update the cloud login is cleared locally, then the version stored.
    PelloraApiController *apiPtr = api.get();
    co_await checkAppVersion(*database, packageInfo.versionText(), [apiPtr]() { return apiPtr->clearAuthLocallyAsync(); });

    // 15. Events.
    std::shared_ptr<EventsController> events = co_await EventsController::create(api.get(), database, dataFolder);
    scope->own(events);

    // 16. The print controller.
    std::shared_ptr<PrintController> print =
        co_await PrintController::create(analytics, packageInfo.versionText(), remoteConfig, database);
    scope->own(print);

    // 17. The pool controller, handed to the print controller before anything else runs.
    std::shared_ptr<PrintPoolController> pools = co_await PrintPoolController::create(database);
    scope->own(pools);
    print->poolController = pools.get();

    // 18. The photo controller: the photo store, the polls and auto-delete.
    PhotoController::Options photoOptions;
    photoOptions.dataFolder = dataFolder;
    std::shared_ptr<PhotoController> photos = co_await PhotoController::create(
        remoteConfig, api.get(), database, devices.get(), events.get(), print.get(), photoOptions);
    scope->own(photos);

    // 19. Printer configurations named by a new remote configuration version.
    if (remoteConfig->changed())
        startDetached(loadPrinterConfigs(remoteConfig, print.get(), database), QStringLiteral("[startup] "));

    // 20. The web server, 21. started without waiting: the interface comes up whether or not it serves.
    WebServerController::Collaborators web{api.get(), database, devices.get(), events.get(), photos.get(), print.get()};
    std::shared_ptr<WebServerController> server = co_await WebServerController::create(web);
    scope->own(server);
    startDetached(server->start(), QStringLiteral("Failed to start web server: "));

    // 22. The crash-log handler is installed with the interface (see main.cpp).

    // 23. The providers, in the scope's order.
    scope->bind(QStringLiteral("packageInfo"),
                QVariantMap{{QStringLiteral("version"), packageInfo.version},
                            {QStringLiteral("buildNumber"), packageInfo.buildNumber},
                            {QStringLiteral("versionText"), packageInfo.versionText()}});
    scope->bindDatabase(database);
    scope->bindObject(QStringLiteral("analytics"), analytics, [analytics] { analytics->dispose(); });
    scope->bind(QStringLiteral("directory"), dataFolder);
    scope->bindObject(QStringLiteral("remoteConfig"), remoteConfig);
    scope->bindObject(QStringLiteral("devicesController"), devices, [devices] { devices->dispose(); });
    scope->bindObject(QStringLiteral("eventsController"), events, [events] { events->dispose(); });
    scope->bindObject(QStringLiteral("photoController"), photos, [photos] { photos->dispose(); });
    scope->bindObject(QStringLiteral("printController"), print, [print] { print->dispose(); });
    scope->bindObject(QStringLiteral("printPoolController"), pools, [pools] { pools->dispose(); });
    scope->bindObject(QStringLiteral("pelloraApiController"), api, [api] { api->dispose(); });
    // Connectivity follows the cloud account's base address.
    auto connectivity = std::make_shared<ConnectivityMonitor>(
        std::make_unique<InterfaceConnectionSource>(), [apiPtr]() -> std::optional<QString> {
            const auto &url = apiPtr->apiUrl.value();
            return url && !url->isEmpty() ? url : std::nullopt;
        });
    scope->own(connectivity);
    scope->bindObject(QStringLiteral("connectivity"), connectivity);
    scope->bindObject(QStringLiteral("webServerController"), server, [server] { server->dispose(); });
    co_return scope;
}

} // namespace halvex
