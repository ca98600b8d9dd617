#include "ui_station.h"

#include "services/analytics.h"
#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_store.h"
#include "printing/print_controller.h"
#include "printing/print_pool_controller.h"
#include "platform/connectivity_monitor.h"
#include "platform/credential_store.h"
#include "printing/print_fixture.h"
#include "printing/printers.h"
#include "services/remote_config.h"
#include "server/web_server_controller.h"
#include "shell/startup_steps.h"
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

namespace {

// Hands the station to each test file's engine.
class QuickSetup : public QObject
{
    Q_OBJECT
public:
    explicit QuickSetup(UiStation *station)
        : m_station(station)
    {
    }

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("testProviders"),
                                                  QVariant::fromValue(m_station->scope->providers()));
        engine->rootContext()->setContextProperty(QStringLiteral("station"), m_station);
    }

private:
    UiStation *m_station;
};

} // namespace

UiStation::UiStation(const QString &name, UiStationOptions options)
{
    CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
    DesktopServices::install(desktop);
    cloud.addAccount(QStringLiteral("ops@example.com"), QStringLiteral("right-password"),
                     {{"id", 7}, {"name", "Ops"}, {"email", "ops@example.com"}});
    // The connectivity check's HEAD of the base address.
    cloud.server().route("HEAD", QStringLiteral("/"), [](const fakes::HttpRequest &) {
        return fakes::HttpResponse::text({}, "text/plain");
    });
    qputenv("HALVEX_CLOUD_URL", cloud.baseUrl().toUtf8());
    qputenv("HALVEX_CLOUD_STAGING_URL", staging.baseUrl().toUtf8());

    dataFolder = freshDir(name) + QStringLiteral("/pellora");
    QDir().mkpath(dataFolder);
    db = await(db::Database::open(dataFolder + QStringLiteral("/.halvex.db")));
    for (const QString &record : options.settings) {
        const qsizetype eq = record.indexOf(QLatin1Char('='));
        await(db->put(QStringLiteral("settings"), record.left(eq),
                      db::Json::parse(record.mid(eq + 1).toStdString())));
    }
    await(Printers::initialize(db));
    analytics = offlineAnalytics(db);
    remote = packagedConfig(db, QStringLiteral("config-") + name, db::Json::parse(options.remoteConfig.toStdString()));
    // Companion devices without a network to search: one link-local interface, no sweep, no
    // schedule until a view starts it.
    DevicesController::Options deviceOptions;
    deviceOptions.autoStart = false;
    deviceOptions.listInterfaces = [] {
        SystemInterface iface;
        iface.name = QStringLiteral("en5");
        iface.addresses = {QHostAddress(QStringLiteral("169.254.17.200"))};
        return QList<SystemInterface>{iface};
    };
    deviceOptions.connector = [](QString, quint16, std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; };
    deviceOptions.httpCheck = [](QString, int) -> QCoro::Task<bool> { co_return false; };
    devices = await(DevicesController::create(db, deviceOptions));
    await(devices->refreshNetworkInterfaces());
    api = await(PelloraApiController::create(db, QStringLiteral("ui-test-device")));
    events = await(EventsController::create(api.get(), db, dataFolder));
    PrintController::Options printOptions;
    printOptions.pollInterval = std::chrono::hours(1);
    printOptions.handOffDelay = std::chrono::milliseconds(0);
    print = await(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, printOptions));
    pools = await(PrintPoolController::create(db));
    print->poolController = pools.get();
    photos = std::make_shared<PhotoStore>(db, events.get());

    WebServerController::Collaborators c;
    c.apiController = api.get();
    c.database = db;
    c.eventsController = events.get();
    c.printController = print.get();
    WebServerController::Options webOptions;
    webOptions.ports = {0};
    webOptions.address = QHostAddress::LocalHost;
    webOptions.announce = false;
    webOptions.advertiseSettle = std::chrono::milliseconds(0);
    webOptions.dataFolder = dataFolder;
    webOptions.networkMonitor = [] { return std::make_unique<ManualConnectionSource>(); };
    web = await(WebServerController::create(c, webOptions));
    await(web->start());

    PelloraApiController *apiPtr = api.get();
    connectivity = std::make_shared<ConnectivityMonitor>(
        std::make_unique<ManualConnectionSource>(), [apiPtr]() -> std::optional<QString> {
            const auto &url = apiPtr->apiUrl.value();
            return url && !url->isEmpty() ? url : std::nullopt;
        });

    scope = std::make_unique<ProviderScope>();
    scope->bind(QStringLiteral("packageInfo"),
                QVariantMap{{QStringLiteral("version"), QStringLiteral("1.0.0")}, {QStringLiteral("buildNumber"), QStringLiteral("1")},
                            {QStringLiteral("versionText"), QStringLiteral("1.0.0.1")}});
    scope->bindDatabase(db);
    scope->bindObject(QStringLiteral("analytics"), analytics);
    scope->bind(QStringLiteral("directory"), dataFolder);
    scope->bindObject(QStringLiteral("remoteConfig"), remote);
    scope->bindObject(QStringLiteral("devicesController"), devices);
    scope->bindObject(QStringLiteral("eventsController"), events);
    scope->bindObject(QStringLiteral("printController"), print);
    scope->bindObject(QStringLiteral("printPoolController"), pools);
    scope->bindObject(QStringLiteral("pelloraApiController"), api);
    scope->bindObject(QStringLiteral("connectivity"), connectivity);
    scope->bindObject(QStringLiteral("webServerController"), web);
}

UiStation::~UiStation()
{
    scope.reset();
    if (web) {
        await(web->stop());
        web->dispose();
    }
    connectivity.reset();
    photos.reset();
    if (devices)
        devices->dispose();
    if (events)
        events->dispose();
    if (print)
        print->dispose();
    if (api)
        api->dispose();
    if (analytics)
        analytics->dispose();
    if (db && !db->isClosed())
        await(db->close());
    DesktopServices::install(nullptr);
}

QString UiStation::webUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(web->port.get());
}

bool UiStation::hasStoredLogin()
{
    return await(db->count(authStore)) > 0;
}

bool UiStation::signIn()
{
    return !await(api->loginAsync(QStringLiteral("ops@example.com"), QStringLiteral("right-password"))).has_value();
}

bool UiStation::exists(const QString &path) const
{
    return QFileInfo::exists(path);
}

void UiStation::writeFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
}

int UiStation::closedPort() const
{
    return freePort();
}

QVariant UiStation::storedSetting(const QString &key)
{
    const auto value = await(db->get(QStringLiteral("settings"), key));
    if (!value)
        return {};
    return QVariant::fromValue(QString::fromStdString(value->dump()));
}

int UiStation::webStatus(const QString &path, const QString &pin)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!pin.isEmpty())
        headers.append({"X-PIN", pin.toUtf8()});
    return fetch("GET", webUrl() + path, headers).status;
}

bool UiStation::signedInAtCloud() const
{
    const auto token = api->accessToken();
    return token && cloud.isValidToken(*token);
}

bool UiStation::grab(QObject *item, const QString &name)
{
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

int UiStation::runQuickTest(const QString &file)
{
    QuickSetup setup(this);
    QByteArray program = "ui_flows";
    QByteArray input = "-input";
    QByteArray path = file.toLocal8Bit();
    char *argv[] = {program.data(), input.data(), path.data(), nullptr};
    return quick_test_main_with_setup(3, argv, "ui_flows", nullptr, &setup);
}

} // namespace halvex::test

#include "ui_station.moc"
