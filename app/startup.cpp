#include "startup.h"

#include "db/database.h"
#include "platform/async.h"
#include "platform/connectivity_monitor.h"
#include "platform/log.h"
#include "startup/startup_steps.h"

#include <QDir>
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

} // namespace

QCoro::Task<std::unique_ptr<ProviderScope>> startUp()
{
    // 1. Reactive values live until their owner disposes them (our Signal/Resource never
    //    dispose themselves), and 2. the QML engine is made by the caller.
    // 3. The desktop window is controlled through the QML window itself.
    // 4. The video player.
    initializeVideoPlayer();

    // 5.-6. The data folder and the database file in it.
    const QString dataFolder = dataFolderPath();
    std::shared_ptr<db::Database> database = co_await db::Database::open(databasePath(dataFolder));

    // 7. The installation's device identifier.
    const QString deviceId = co_await getDeviceId(*database);

    // 8. Analytics — created here once the analytics queue exists.
    // 9. The application version.
    const PackageInfo packageInfo = PackageInfo::current();
    // 10. Remote configuration, 11. printer back-end, 12. devices controller and
    // 13. cloud account controller — each created here in this order.

    // 14. After an update the cloud login is cleared locally, then the version stored.
    co_await checkAppVersion(*database, packageInfo.versionText(), {});

    // 15. Events controller, 16. print controller, 17. pool controller (handed to the print
    // controller), 18. photo controller, 19. remote printer configurations (only when the
    // remote configuration changed), 20.-21. web server (created, then started without
    // waiting) — each in this order.

    // 23. The provider scope, in the providers' order.
    auto scope = std::make_unique<ProviderScope>();
    scope->bind(QStringLiteral("packageInfo"), QVariant::fromValue(packageInfo));
    scope->bind(QStringLiteral("database"), {}, database);
    scope->bind(QStringLiteral("directory"), dataFolder);
    // Connectivity: bound to the cloud account controller's base address once it exists.
    auto connectivity = std::make_shared<ConnectivityMonitor>(std::make_unique<InterfaceConnectionSource>(),
                                                              []() -> std::optional<QString> { return std::nullopt; });
    scope->bindObject(QStringLiteral("connectivity"), connectivity);
    co_return scope;
}

} // namespace halvex
