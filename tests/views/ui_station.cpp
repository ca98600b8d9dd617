#include "ui_station.h"
#include "qml_setup.h"
#include "rendered_contrast.h"

#include "sources/pellora_api_controller.h"
#include "sources/photo_store.h"
#include "platform/credential_store.h"
#include "printing/print_fixture.h"
#include "support/station_controllers.h"
#include "server/web_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>

namespace halvex::test {

UiStation::UiStation(const QString &name, UiStationOptions options)
    : station(quietStationOptions())
{
    CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
    DesktopServices::install(desktop);
    cloud.addAccount(QStringLiteral("ops@example.com"), QStringLiteral("right-password"),
                     {{"id", 7}, {"name", "Ops"}, {"email", "ops@example.com"}});
    // The connectivity check's HEAD of the base address.
    cloud.server().route("HEAD", QStringLiteral("/"), [](const fakes::HttpRequest &) {
        return fakes::HttpResponse::text({}, "text/plain");
    });
    // Set ahead of the start calls too, so a controller that reads these variables while starting
    // gets the fakes' addresses.
    qputenv("HALVEX_CLOUD_URL", cloud.baseUrl().toUtf8());
    qputenv("HALVEX_CLOUD_STAGING_URL", staging.baseUrl().toUtf8());

    // Companion devices without a network to search: one link-local interface, no sweep, no
    // schedule until a view starts it. The web server on a free loopback port, announcing nothing.
    StationBuilder::Options &parts = station.options;
    parts.dataFolder = freshDir(name) + QStringLiteral("/pellora");
    QDir().mkpath(parts.dataFolder);
    parts.remoteConfig =
        packagedConfigOptions(QStringLiteral("config-") + name, db::Json::parse(options.remoteConfig.toStdString()));
    parts.devices.autoStart = false;
    parts.devices.listInterfaces = [] {
        SystemInterface iface;
        iface.name = QStringLiteral("en5");
        iface.addresses = {QHostAddress(QStringLiteral("169.254.17.200"))};
        return QList<SystemInterface>{iface};
    };
    // Both probes answer false at once, so no test waits for a connection to time out.
    parts.devices.connector = [](QString, quint16, std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; };
    parts.devices.httpCheck = [](QString, int) -> QCoro::Task<bool> { co_return false; };
    parts.web = loopbackWebOptions(parts.dataFolder);
    parts.web.networkMonitor = [] { return std::make_unique<ManualConnectionSource>(); };
    parts.connectionSource = [] { return std::make_unique<ManualConnectionSource>(); };

    // The database comes first because the settings below are written through station.db, and they
    // must be stored before the controllers start.
    await(station.openDatabase());
    dataFolder = station.dataFolder;
    for (const QString &record : options.settings) {
        // Each record needs an '='. Only the first one separates, so the JSON may hold more:
        // note="a=b" gives the key note and the value "a=b".
        const qsizetype eq = record.indexOf(QLatin1Char('='));
        await(station.db->put(QStringLiteral("settings"), record.left(eq),
                              db::Json::parse(record.mid(eq + 1).toStdString())));
    }
    await(station.startAnalytics(QStringLiteral("test-client")));
    await(station.startRemoteConfig());
    await(station.startPrinterBackEnd());
    await(station.startDevices());
    // Automatic start is off, so the interface list is asked for explicitly.
    await(station.devices->refreshNetworkInterfaces());
    await(station.startCloudAccount(QStringLiteral("ui-test-device")));
    await(station.startEvents());
    await(station.startPrinting(QStringLiteral("1.0.0.1")));
    await(station.startPools());
    // The views' photo store stands in for the photo controller: no polls, no auto-delete.
    photos = std::make_shared<PhotoStore>(station.db, station.events.get());
    await(station.startWebServer());
    await(station.web->start());
    station.startConnectivity();

    scope = std::make_unique<ProviderScope>();
    station.bindProviders(*scope, PackageInfo{QStringLiteral("1.0.0"), QStringLiteral("1")});
}

UiStation::~UiStation()
{
    photos.reset();
    await(station.close());
    scope.reset();
    DesktopServices::install(nullptr);
}

QString UiStation::webUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(station.web->port.get());
}

bool UiStation::hasStoredLogin()
{
    return await(station.db->count(authStore)) > 0;
}

bool UiStation::signIn()
{
    // loginAsync answers an optional error, so an empty result means success.
    return !await(station.api->loginAsync(QStringLiteral("ops@example.com"), QStringLiteral("right-password"))).has_value();
}

bool UiStation::exists(const QString &path) const
{
    return QFileInfo::exists(path);
}

void UiStation::writeFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // WriteOnly truncates, so an existing file also ends up as this single byte.
    f.open(QIODevice::WriteOnly);
    f.write("x");
}

int UiStation::closedPort() const
{
    return freePort();
}

QVariant UiStation::storedSetting(const QString &key)
{
    const auto value = await(station.db->get(QStringLiteral("settings"), key));
    if (!value)
        return {};
    // The value goes back as JSON text: a stored string abc arrives with its quotes, a stored true
    // as the word true.
    return QVariant::fromValue(QString::fromStdString(value->dump()));
}

int UiStation::webStatus(const QString &path, const QString &pin)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    // Without a PIN the header is left out altogether, not sent empty.
    if (!pin.isEmpty())
        headers.append({"X-PIN", pin.toUtf8()});
    return fetch("GET", webUrl() + path, headers).status;
}

bool UiStation::signedInAtCloud() const
{
    const auto token = station.api->accessToken();
    return token && cloud.isValidToken(*token);
}

bool UiStation::grab(QObject *item, const QString &name)
{
    // Takes either a window or an item inside one. An item that is in no window gives false.
    QQuickWindow *window = qobject_cast<QQuickWindow *>(item);
    if (!window) {
        if (auto *quickItem = qobject_cast<QQuickItem *>(item))
            window = quickItem->window();
    }
    if (!window)
        return false;
    QString dir = qEnvironmentVariable("HALVEX_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = qEnvironmentVariable("HALVEX_BINARY_DIR") + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return window->grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

bool UiStation::realInputAvailable()
{
    // Made on first use and then kept, even when no display was found, so a failed connection is
    // not tried again.
    if (!realInput)
        realInput = std::make_unique<XRealInput>();
    return realInput->available();
}

bool UiStation::realClick(QQuickItem *item, qreal x, qreal y)
{
    if (!item || !item->window() || !realInputAvailable())
        return false;
    // Each axis falls back to the centre by itself: x = 10, y = -1 on an 80 by 40 item gives (10,
    // 20).
    const QPointF local(x < 0 ? item->width() / 2 : x, y < 0 ? item->height() / 2 : y);
    const QPointF global = item->mapToGlobal(local);
    return realInput->click(global.toPoint());
}

bool UiStation::realMove(QQuickItem *item, qreal x, qreal y)
{
    if (!item || !item->window() || !realInputAvailable())
        return false;
    const QPointF local(x < 0 ? item->width() / 2 : x, y < 0 ? item->height() / 2 : y);
    return realInput->move(item->mapToGlobal(local).toPoint());
}

bool UiStation::realEscape()
{
    // Escape's key code in the X server's default keymap (Xvfb's).
    return realInputAvailable() && realInput->key(9);
}

QVariantMap UiStation::renderedContrast(QQuickItem *item)
{
    return readRenderedContrast(item);
}

int UiStation::runQuickTest(const QString &file)
{
    // Each test file's engine gets the station.
    QmlSetup setup([this](QQmlEngine *engine) {
        engine->rootContext()->setContextProperty(QStringLiteral("testProviders"),
                                                  QVariant::fromValue(scope->providers()));
        engine->rootContext()->setContextProperty(QStringLiteral("station"), this);
    });
    // argv needs writable characters that outlive the call, hence the local byte arrays. The count
    // of 3 leaves out the closing null.
    QByteArray program = "ui_flows";
    QByteArray input = "-input";
    QByteArray path = file.toLocal8Bit();
    char *argv[] = {program.data(), input.data(), path.data(), nullptr};
    return quick_test_main_with_setup(3, argv, "ui_flows", nullptr, &setup);
}

} // namespace halvex::test
