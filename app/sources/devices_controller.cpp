#include "sources/devices_controller.h"

#include "sources/devices_mdns.h"
#include "platform/async.h"
#include "platform/bounded_fetch.h"
#include "platform/log.h"
#include "sources/usbmux/usb_mux.h"

#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <qcoro/qcoroabstractsocket.h>

#include <set>

namespace halvex {

using db::Json;

namespace {

constexpr qint64 kKnownDeviceMaxAgeMs = 2'592'000LL * 1000;  // 30 days

QString text(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

QStringList readTextList(const db::Value &value)
{
    QStringList list;
    if (value && value->is_array()) {
        for (const auto &element : *value) {
            if (element.is_string())
                list << QString::fromStdString(element.get<std::string>());
        }
    }
    return list;
}

QStringList withoutRepeats(const QStringList &list)
{
    QStringList out;
    for (const QString &item : list) {
        if (!out.contains(item))
            out << item;
    }
    return out;
}

Json toJsonList(const QStringList &list)
{
    Json json = Json::array();
    for (const QString &item : list)
        json.push_back(item.toStdString());
    return json;
}

// Work started for its effect; its value is not needed.
template<typename T>
QCoro::Task<void> ignoreResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}

QString quoted(const QString &name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

} // namespace

QStringList migrateEnabledIds(const QStringList &ids)
{
    QStringList out;
    for (const QString &id : ids) {
        if (id.startsWith(QLatin1String("srv-"))) {
            const QString rest = id.mid(4);
            const int dash = rest.lastIndexOf(QLatin1Char('-'));
            if (dash > 0) {
                out << rest.left(dash) + QLatin1Char('_') + rest.mid(dash + 1);
                continue;
            }
        }
        out << id;
    }
    return out;
}

bool isVirtualAdapter(const QString &interfaceName)
{
    static const QStringList marks{
        QStringLiteral("hyper-v"), QStringLiteral("vethernet"), QStringLiteral("vmware"), QStringLiteral("virtualbox"),
        QStringLiteral("vbox"),    QStringLiteral("wsl"),       QStringLiteral("loopback"), QStringLiteral("vpn"),
        QStringLiteral("docker"),  QStringLiteral("veth"),      QStringLiteral("br-"),    QStringLiteral("virbr"),
        QStringLiteral("tailscale"), QStringLiteral("tunnel")};
    const QString lower = interfaceName.toLower();
    return std::any_of(marks.begin(), marks.end(), [&](const QString &m) { return lower.contains(m); });
}

// --- construction and lifecycle --------------------------------------------------------------

QCoro::Task<std::unique_ptr<DevicesController>> DevicesController::create(std::shared_ptr<db::Database> db)
{
    Options options;  // named before the await: README, Conventions
    co_return co_await create(std::move(db), std::move(options));
}

QCoro::Task<std::unique_ptr<DevicesController>> DevicesController::create(std::shared_ptr<db::Database> db,
                                                                          Options options)
{
    QStringList enabled = readTextList(co_await db->get(devicesEnabledStore, QStringLiteral("current")));
    const db::Value notifications = co_await db->get(deviceSettingsStore, showDeviceNotificationsKey);
    const bool show = !(notifications && notifications->is_boolean()) || notifications->get<bool>();
    if (std::any_of(enabled.begin(), enabled.end(), [](const QString &id) { return id.startsWith(QLatin1String("srv-")); })) {
        enabled = migrateEnabledIds(enabled);
        co_await db->put(devicesEnabledStore, QStringLiteral("current"), toJsonList(enabled));
    }
    const QStringList disabled = readTextList(co_await db->get(devicesEnabledStore, QStringLiteral("disabled-by-user")));
    co_return std::unique_ptr<DevicesController>(new DevicesController(
        std::move(db), std::move(options), withoutRepeats(enabled), withoutRepeats(disabled), show));
}

DevicesController::DevicesController(std::shared_ptr<db::Database> db, Options options, QStringList enabled,
                                     QStringList disabledByUser, bool showNotifications)
    : showDeviceNotifications(showNotifications)
    , m_db(std::move(db))
    , m_options(std::move(options))
    , m_enabled(std::move(enabled))
    , m_disabledByUser(std::move(disabledByUser))
    , m_usbMux(UsbMux::open(m_options.usbShimPath))
    , m_network(std::make_shared<QNetworkAccessManager>())
    , m_healthCheckTimer(std::make_unique<QTimer>())
{
    forwardNotifications();
    m_healthCheckTimer->setInterval(m_options.healthInterval);
    // A cycle starts on every tick, even while the previous one still runs.
    connect(m_healthCheckTimer.get(), &QTimer::timeout, this, [this]() {
        if (!m_disposed)
            startDetached(healthCheckDevices(), QStringLiteral("Device health check failed: "));
    });
    if (m_options.autoStart) {
        startDetached(discover(), QStringLiteral("Device discovery failed: "));
        scheduleNextDiscovery();
        startDetached(ignoreResult(pruneStaleKnownDevices()), QStringLiteral("Failed to prune known devices: "));
        m_healthCheckTimer->start();
    }
}

DevicesController::~DevicesController()
{
    dispose();
}

void DevicesController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    if (m_discoveryTimer && m_discoveryTimer->isActive())
        m_discoveryTimer->stop();
    if (m_healthCheckTimer && m_healthCheckTimer->isActive())
        m_healthCheckTimer->stop();
}

qint64 DevicesController::nowMs() const
{
    return m_options.clockMs ? m_options.clockMs() : QDateTime::currentMSecsSinceEpoch();
}

// --- the device list -------------------------------------------------------------------------

void DevicesController::storeEnabled()
{
    startDetached(ignoreResult(m_db->put(devicesEnabledStore, QStringLiteral("current"), toJsonList(m_enabled.get()))));
}

void DevicesController::storeDisabledByUser()
{
    startDetached(ignoreResult(m_db->put(devicesEnabledStore, QStringLiteral("disabled-by-user"), toJsonList(m_disabledByUser.get()))));
}

void DevicesController::rememberHost(const Device &device, const QString &failurePrefix)
{
    if (device.connection != DeviceConnection::wireless || device.host.startsWith(QLatin1String("127.")))
        return;
    KnownDeviceRecord record;
    record.lastSeen = nowMs();
    record.name = device.name;
    record.port = device.port;
    startDetached(ignoreResult(m_db->put(knownDevicesStore, device.host, record.toJson())), failurePrefix);
}

void DevicesController::setShowDeviceNotifications(bool value)
{
    showDeviceNotifications.set(value);
    startDetached(ignoreResult(m_db->put(deviceSettingsStore, showDeviceNotificationsKey, Json(value))));
}

void DevicesController::add(Device device)
{
    QList<Device> list = devices.get();
    const auto existing = std::find(list.begin(), list.end(), device);
    if (existing != list.end()) {
        // A better name for an entry found by its address.
        const QString oldName = existing->name;
        if (oldName.startsWith(QLatin1String("Device at ")) && !device.name.startsWith(QLatin1String("Device at "))) {
            for (Device &entry : list) {
                if (entry == device)
                    entry.name = device.name;
            }
            devices.set(list);
            rememberHost(device, QStringLiteral("Failed to update known device name: "));
            if (m_disabledByUser.get().contains(oldName)) {
                m_disabledByUser.update([&](QStringList &names) {
                    names.removeAll(oldName);
                    names << device.name;
                });
                storeDisabledByUser();
            }
            log::info(QStringLiteral("Upgraded device name from ") + quoted(oldName) + QStringLiteral(" to ")
                      + quoted(device.name));
        }
        return;
    }

    const auto sameName = std::find_if(list.begin(), list.end(), [&](const Device &d) { return d.name == device.name; });
    if (sameName == list.end()) {
        list << device;
        devices.set(list);
        if (!m_enabled.get().contains(device.id) && !m_disabledByUser.get().contains(device.name))
            setEnabled(device, true);
        rememberHost(device, QStringLiteral("Failed to persist known device ") + device.host + QStringLiteral(": "));
        showDeviceToast(device, QStringLiteral("connected"), DeviceToast::Look::success, std::chrono::seconds(5));
        return;
    }

    const Device first = *sameName;
    const bool keepFirst = first.connection == DeviceConnection::usb
        ? true
        : device.connection == DeviceConnection::usb ? false : !(device.isLinkLocal && !first.isLinkLocal);
    if (keepFirst)
        return;
    const bool firstWasEnabled = m_enabled.get().contains(first.id);
    QList<Device> replaced;
    for (const Device &d : list) {
        if (d.name != first.name)
            replaced << d;
    }
    replaced << device;
    devices.set(replaced);
    if (firstWasEnabled) {
        m_enabled.update([&](QStringList &ids) {
            ids.removeAll(first.id);
            if (!ids.contains(device.id))
                ids << device.id;
        });
        storeEnabled();
    } else if (!m_enabled.get().contains(device.id) && !m_disabledByUser.get().contains(device.name)) {
        setEnabled(device, true);
    }
    healthFailures.remove(first.id);
    rememberHost(device, QStringLiteral("Failed to persist known device ") + device.host + QStringLiteral(": "));
    const bool enabledNow = firstWasEnabled || m_enabled.get().contains(device.id);
    log::info(QStringLiteral("Replaced device ") + quoted(first.name) + QStringLiteral(" (") + first.id
              + QStringLiteral(") with preferred (") + device.id + QStringLiteral("), enabled=")
              + (enabledNow ? QStringLiteral("true") : QStringLiteral("false")));
}

void DevicesController::remove(const Device &entry)
{
    if (!devices.get().contains(entry))
        return;
    // A copy: the caller's device may be an entry of the list replaced below, and the list's
    // listeners run before the rest of this.
    const Device device = entry;
    QList<Device> kept;
    for (const Device &d : devices.get()) {
        if (d.host != device.host)
            kept << d;
    }
    devices.set(kept);
    if (device.autoRemove && m_enabled.get().contains(device.id)) {
        m_enabled.update([&](QStringList &ids) { ids.removeAll(device.id); });
        storeEnabled();
    }
    healthFailures.remove(device.id);
    showDeviceToast(device, QStringLiteral("disconnected"), DeviceToast::Look::error, std::nullopt);
}

void DevicesController::setEnabled(const Device &device, bool enabled, bool isUserAction)
{
    if (!devices.get().contains(device))
        return;
    m_enabled.update([&](QStringList &ids) {
        if (enabled) {
            if (!ids.contains(device.id))
                ids << device.id;
        } else {
            ids.removeAll(device.id);
        }
    });
    storeEnabled();
    if (isUserAction) {
        m_disabledByUser.update([&](QStringList &names) {
            if (enabled)
                names.removeAll(device.name);
            else if (!names.contains(device.name))
                names << device.name;
        });
        storeDisabledByUser();
    }
}

// --- toasts ----------------------------------------------------------------------------------

void DevicesController::showDeviceToast(const Device &device, const QString &status, DeviceToast::Look look,
                                        std::optional<std::chrono::milliseconds> autoClose)
{
    if (!showDeviceNotifications.get())
        return;
    // The entry goes before the toast is withdrawn: the toast area reports the dismissal at
    // once (onToastDismissed), which must find nothing left to drop.
    if (const std::optional<QString> shown = takeToastId(device.name)) {
        if (m_options.dismissToast)
            m_options.dismissToast(*shown);
        Q_EMIT toastDismissRequested(*shown);
    }
    DeviceToast toast;
    toast.id = QStringLiteral("device-toast-") + QString::number(++m_toastCounter);
    toast.title = QLatin1Char('\'') + device.name + QStringLiteral("' ") + status;
    toast.description = QLocale(QLocale::English).toString(QTime::currentTime(), QStringLiteral("h:mmAP"));
    toast.look = look;
    toast.autoClose = autoClose;
    m_toastIds.insert(device.name, toast.id);
    announceToast(toast);
}

void DevicesController::showDiscoveryWarningToast()
{
    DeviceToast toast;
    toast.id = QStringLiteral("discovery-warning-") + QString::number(++m_toastCounter);
    toast.title = QStringLiteral("Device Discovery Issues");
    toast.description = QStringLiteral("Having trouble finding devices. Check Network Diagnostics for help.");
    toast.look = DeviceToast::Look::warning;
    toast.autoClose = std::chrono::seconds(10);
    announceToast(toast);
}

std::optional<QString> DevicesController::takeToastId(const QString &deviceName)
{
    const auto it = m_toastIds.constFind(deviceName);
    if (it == m_toastIds.cend())
        return std::nullopt;
    QString id = it.value();
    m_toastIds.erase(it);
    return id;
}

void DevicesController::onToastDismissed(const QString &toastId)
{
    // Copied: the caller's text may be the very entry dropped here.
    const QString id = toastId;
    m_toastIds.removeIf([&](const QHash<QString, QString>::iterator it) { return it.value() == id; });
}

// --- health ----------------------------------------------------------------------------------

QCoro::Task<int> DevicesController::httpStatus(QString host, int port, std::chrono::milliseconds limit, QString timeoutText)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/print-connection"));
    const FetchLimits limits{limit, 1024 * 1024, timeoutText};
    const HttpAnswer answer = co_await fetchBounded(m_network, makeNetworkRequest(url, 0, false), "GET", {}, limits);
    co_return answer.status;
}

QCoro::Task<void> DevicesController::healthCheckDevices()
{
    QPointer<DevicesController> self(this);
    const QList<Device> snapshot = devices.get();
    for (const Device &device : snapshot) {
        if (!self || m_disposed)
            co_return;
        bool healthy = false;
        try {
            healthy = co_await httpStatus(device.host, device.port, m_options.healthTimeout,
                                          QStringLiteral("Health check timed out"))
                == 200;
        } catch (const std::exception &) {
            healthy = false;
        }
        if (!self || m_disposed)
            co_return;
        if (healthy)
            healthFailures.remove(device.id);
        else
            incrementHealthFailure(device);
    }
}

void DevicesController::incrementHealthFailure(const Device &device)
{
    const int count = healthFailures.value(device.id, 0) + 1;
    if (count < 3) {
        healthFailures.insert(device.id, count);
        log::info(QStringLiteral("Device ") + device.name + QStringLiteral(" health check failed (") + QString::number(count)
                  + QStringLiteral("/3)"));
        return;
    }
    log::info(QStringLiteral("Device ") + device.name + QStringLiteral(" failed 3 health checks, removing"));
    healthFailures.remove(device.id);
    remove(device);
}

QCoro::Task<int> DevicesController::pruneStaleKnownDevices()
{
    auto db = m_db;
    const qint64 limit = nowMs() - kKnownDeviceMaxAgeMs;
    int removed = 0;
    for (const auto &record : co_await db->find(knownDevicesStore)) {
        const Json &value = *record.value;
        const auto lastSeen = value.is_object() ? value.find("lastSeen") : value.end();
        const bool stale = !value.is_object() || lastSeen == value.end() || !lastSeen->is_number()
            || lastSeen->get<qint64>() < limit;
        if (stale) {
            co_await db->remove(knownDevicesStore, record.key);
            ++removed;
        }
    }
    if (removed > 0)
        log::info(QStringLiteral("Pruned ") + QString::number(removed) + QStringLiteral(" stale known device(s) older than 30 days"));
    co_return removed;
}

// --- discovery -------------------------------------------------------------------------------

std::chrono::milliseconds DevicesController::nextDiscoveryDelay() const
{
    const int failures = consecutiveFailures.get();
    if (failures == 0)
        return std::chrono::seconds(5);
    if (failures <= 2)
        return std::chrono::seconds(10);
    return std::chrono::seconds(15);
}

void DevicesController::scheduleNextDiscovery()
{
    if (m_disposed)
        return;
    if (m_discoveryTimer && m_discoveryTimer->isActive())
        m_discoveryTimer->stop();
    const auto delay = nextDiscoveryDelay();
    if (!m_discoveryTimer) {
        m_discoveryTimer = std::make_unique<QTimer>();
        m_discoveryTimer->setSingleShot(true);
        connect(m_discoveryTimer.get(), &QTimer::timeout, this, [this]() {
            QPointer<DevicesController> self(this);
            auto run = [](QPointer<DevicesController> self) -> QCoro::Task<void> {
                co_await self->discover();
                // Paused meanwhile: nothing more is scheduled.
                if (self && !self->m_disposed && self->discoveryTimer.get())
                    self->scheduleNextDiscovery();
            };
            startDetached(run(self), QStringLiteral("Device discovery failed: "));
        });
    }
    m_discoveryTimer->setInterval(delay);
    m_discoveryTimer->start();
    discoveryTimer.set(delay);
}

void DevicesController::startTimer()
{
    scheduleNextDiscovery();
}

void DevicesController::stopTimer()
{
    if (m_discoveryTimer && m_discoveryTimer->isActive())
        m_discoveryTimer->stop();
    discoveryTimer.set(std::nullopt);
}

QCoro::Task<void> DevicesController::retryDiscovery()
{
    consecutiveFailures.set(0);
    lastError.set(std::nullopt);
    co_await discover();
}

QCoro::Task<void> DevicesController::refreshNetworkProfile()
{
    co_return;
}

int DevicesController::getRandomOpenPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("No free local port: " + server.errorString().toStdString());
    const int port = server.serverPort();
    server.close();
    return port;
}

QList<SystemInterface> DevicesController::systemInterfaces() const
{
    if (m_options.listInterfaces)
        return m_options.listInterfaces();
    QList<SystemInterface> list;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        SystemInterface entry;
        entry.name = iface.humanReadableName().isEmpty() ? iface.name() : iface.humanReadableName();
        entry.isLoopback = iface.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry &address : iface.addressEntries())
            entry.addresses << address.ip();
        list << entry;
    }
    return list;
}

QCoro::Task<void> DevicesController::refreshNetworkInterfaces()
{
    try {
        QList<NetworkInterfaceInfo> infos;
        for (const SystemInterface &iface : systemInterfaces()) {
            if (iface.isLoopback)
                continue;
            QStringList addresses;
            for (const QHostAddress &address : iface.addresses)
                addresses << address.toString();
            infos << NetworkInterfaceInfo(iface.name, addresses);
        }
        networkInterfaces.set(infos);
    } catch (const std::exception &e) {
        log::info(QStringLiteral("Error updating network interfaces: ") + text(e));
    }
    co_return;
}

QCoro::Task<void> DevicesController::discover()
{
    if (isDiscovering.get() || m_disposed)
        co_return;
    QPointer<DevicesController> self(this);
    isDiscovering.set(true);
    // Whatever escapes a step, the run ends and the schedule goes on.
    try {
        co_await discoverUsb();
    } catch (const std::exception &e) {
        if (self)
            log::info(QStringLiteral("USB discovery error: ") + text(e));
    }
    if (!self)
        co_return;
    try {
        co_await discoverMdns();
        if (!self)
            co_return;
        const bool anyWireless = std::any_of(devices.get().begin(), devices.get().end(), [](const Device &d) {
            return d.connection == DeviceConnection::wireless;
        });
        if (!anyWireless && !m_disposed) {
            log::info(QStringLiteral("No wireless devices found via mDNS, trying known devices scan..."));
            int found = co_await scanKnownDevices();
            if (!self)
                co_return;
            if (found == 0 && mdnsAttempts.get() >= 5) {
                const QDateTime now = QDateTime::currentDateTime();
                const qint64 passed = lastSubnetScan ? lastSubnetScan->secsTo(now) : 0;
                if (!lastSubnetScan || passed >= 60) {
                    log::info(QStringLiteral("Known devices scan failed, trying subnet scan..."));
                    found += co_await scanSubnet();
                    if (!self)
                        co_return;
                    lastSubnetScan = now;
                } else {
                    log::info(QStringLiteral("Subnet scan skipped - cooldown active (") + QString::number(60 - passed)
                              + QStringLiteral("s remaining)"));
                }
            }
            if (found > 0) {
                consecutiveFailures.set(0);
                lastSuccessfulDiscovery.set(QDateTime::currentDateTime());
                lastError.set(std::nullopt);
                log::info(QStringLiteral("Fallback discovery found ") + QString::number(found)
                          + QStringLiteral(" device(s), resetting failure count"));
            }
        }
    } catch (const std::exception &e) {
        if (self)
            log::info(QStringLiteral("Device discovery error: ") + text(e));
    }
    if (!self)
        co_return;
    isDiscovering.set(false);
    if (consecutiveFailures.get() == 3)
        showDiscoveryWarningToast();
}

QCoro::Task<void> DevicesController::discoverUsb()
{
    if (!m_usbMux || !m_usbMux->isAvailable())
        co_return;
    std::vector<UsbMuxDeviceInfo> attached;
    for (const auto &info : m_usbMux->listDevices()) {
        if (info.connType == 1)
            attached.push_back(info);
    }
    auto isAttached = [&](const QString &id) {
        return std::any_of(attached.begin(), attached.end(), [&](const UsbMuxDeviceInfo &i) { return i.udid == id; });
    };
    QList<Device> copy = devices.get();
    for (const Device &entry : devices.get()) {
        if (entry.connection != DeviceConnection::usb || isAttached(entry.id))
            continue;
        if (entry.proxy) {
            try {
                entry.proxy->close();
            } catch (const std::exception &e) {
                log::info(QStringLiteral("[device] ") + text(e));
            }
        }
        const auto it = std::find(copy.begin(), copy.end(), entry);
        if (it != copy.end())
            copy.erase(it);
    }
    QList<Device> added;
    for (const UsbMuxDeviceInfo &info : attached) {
        const bool listed = std::any_of(devices.get().begin(), devices.get().end(),
                                        [&](const Device &d) { return d.id == info.udid; });
        if (listed)
            continue;
        const int localPort = getRandomOpenPort();
        auto proxy = m_usbMux->startProxy(info.udid, localPort, kDevicePort);
        Device device;
        device.id = info.udid;
        device.name = m_usbMux->getDeviceName(info.udid);
        device.host = QStringLiteral("127.0.0.1");
        device.port = localPort;
        device.connection = DeviceConnection::usb;
        device.autoRemove = true;
        device.proxy = std::move(proxy);
        device.isLinkLocal = false;
        copy << device;
        added << device;
    }
    devices.set(copy);
    for (const Device &device : added) {
        if (!m_enabled.get().contains(device.id) && !m_disabledByUser.get().contains(device.name))
            setEnabled(device, true);
    }
    co_return;
}

QCoro::Task<void> DevicesController::discoverMdns()
{
    QPointer<DevicesController> self(this);
    mdnsAttempts.set(mdnsAttempts.get() + 1);
    try {
        const int count = co_await discoverMdnsQueries();
        if (!self)
            co_return;
        lastSuccessfulDiscovery.set(QDateTime::currentDateTime());
        lastError.set(std::nullopt);
        consecutiveFailures.set(0);
        if (count > 0)
            log::info(QStringLiteral("mDNS discovery completed: found ") + QString::number(count) + QStringLiteral(" device(s)"));
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        consecutiveFailures.set(consecutiveFailures.get() + 1);
        lastError.set(text(e));
        log::info(QStringLiteral("mDNS discovery error (attempt ") + QString::number(mdnsAttempts.get())
                  + QStringLiteral(", consecutive failures: ") + QString::number(consecutiveFailures.get())
                  + QStringLiteral("): ") + text(e));
    }
}

QCoro::Task<int> DevicesController::discoverMdnsQueries()
{
    QPointer<DevicesController> self(this);
    co_await refreshNetworkInterfaces();
    std::unique_ptr<MdnsQueryClient> client = m_options.mdnsClient ? m_options.mdnsClient() : makeAvahiQueryClient();
    client->start();
    int count = 0;
    bool ptrTimedOut = false;
    const QList<PtrAnswer> instances =
        co_await client->lookupPtr(QStringLiteral("_http._tcp"), m_options.ptrWindow, m_options.ptrSilence, &ptrTimedOut);
    if (!self)
        co_return 0;
    if (ptrTimedOut)
        log::info(QStringLiteral("mDNS PTR lookup timed out after 10 seconds"));
    for (const PtrAnswer &instance : instances) {
        const QList<SrvResource> services = co_await client->lookupSrv(instance, m_options.srvSilence);
        if (!self)
            co_return count;
        if (services.isEmpty())
            log::info(QStringLiteral("mDNS SRV lookup timed out for ") + instance.domainName());
        for (const SrvResource &srv : services) {
            if (srv.port != kDevicePort)
                continue;
            try {
                const AddressResource address = co_await client->lookupAddress(srv.target, m_options.addressLimit);
                if (!self)
                    co_return count;
                add(Device::fromSrvResource(srv, address));
                ++count;
            } catch (const std::exception &e) {
                if (!self)
                    co_return count;
                log::info(QStringLiteral("Failed to resolve IP for ") + srv.target + QStringLiteral(": ") + text(e));
            }
        }
    }
    client->stop();
    co_return count;
}

QCoro::Task<bool> DevicesController::validateDeviceHttp(QString host, int port)
{
    if (m_options.httpCheck)
        co_return co_await m_options.httpCheck(host, port);
    try {
        co_return co_await httpStatus(host, port, m_options.validateTimeout, QStringLiteral("HTTP validation timed out"))
            == 200;
    } catch (const std::exception &) {
    }
    co_return false;
}

void DevicesController::addScannedDevice(const QString &host, int port, std::optional<QString> name)
{
    const bool listed = std::any_of(devices.get().begin(), devices.get().end(),
                                    [&](const Device &d) { return d.host == host && d.port == port; });
    if (listed)
        return;
    Device device;
    device.id = host + QLatin1Char('_') + QString::number(port);
    device.name = name.value_or(QStringLiteral("Device at ") + host);
    device.host = host;
    device.port = port;
    device.connection = DeviceConnection::wireless;
    device.autoRemove = true;
    device.isLinkLocal = host.startsWith(QLatin1String("169.254."));
    add(device);
}

QCoro::Task<int> DevicesController::scanKnownDevices()
{
    QPointer<DevicesController> self(this);
    auto db = m_db;
    const auto records = co_await db->find(knownDevicesStore);
    if (records.empty() || !self)
        co_return 0;
    log::info(QStringLiteral("Scanning ") + QString::number(records.size()) + QStringLiteral(" known device(s)..."));
    struct Candidate {
        QString host;
        KnownDeviceRecord record;
    };
    std::vector<Candidate> candidates;
    for (const auto &record : records)
        candidates.push_back({record.key, KnownDeviceRecord::fromJson(*record.value)});
    // Every host at once.
    std::vector<QCoro::Task<bool>> checks;
    for (const auto &c : candidates)
        checks.push_back(validateDeviceHttp(c.host, c.record.port));
    int found = 0;
    for (size_t i = 0; i < checks.size(); ++i) {
        const bool ok = co_await checks[i];
        if (!self)
            co_return found;
        if (ok) {
            addScannedDevice(candidates[i].host, candidates[i].record.port, candidates[i].record.name);
            ++found;
        }
    }
    log::info(QStringLiteral("Known devices scan complete: found ") + QString::number(found) + QStringLiteral(" device(s)"));
    co_return found;
}

QCoro::Task<bool> DevicesController::tcpConnect(QString host, quint16 port, std::chrono::milliseconds limit)
{
    if (m_options.connector)
        co_return co_await m_options.connector(host, port, limit);
    QTcpSocket socket;
    socket.connectToHost(host, port);
    const bool connected = co_await qCoro(socket).waitForConnected(limit);
    socket.abort();
    co_return connected;
}

QCoro::Task<int> DevicesController::scanSubnet()
{
    if (m_disposed || isSubnetScanning.get())
        co_return 0;
    QPointer<DevicesController> self(this);
    isSubnetScanning.set(true);
    int found = 0;
    try {
        QStringList prefixes;
        for (const SystemInterface &iface : systemInterfaces()) {
            if (isVirtualAdapter(iface.name)) {
                log::info(QStringLiteral("Subnet scan: skipping virtual adapter ") + iface.name);
                continue;
            }
            for (const QHostAddress &address : iface.addresses) {
                if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
                    continue;
                const QString text = address.toString();
                if (text.startsWith(QLatin1String("169.254."))) {
                    log::info(QStringLiteral("Subnet scan: skipping link-local address ") + text);
                    continue;
                }
                const QString prefix = text.section(QLatin1Char('.'), 0, 2);
                if (!prefixes.contains(prefix))
                    prefixes << prefix;
            }
        }
        if (prefixes.isEmpty()) {
            log::info(QStringLiteral("Subnet scan: no suitable subnets found"));
            isSubnetScanning.set(false);
            co_return 0;
        }
        log::info(QStringLiteral("Scanning ") + QString::number(prefixes.size()) + QStringLiteral(" subnet(s): {")
                  + prefixes.join(QStringLiteral(", ")) + QStringLiteral("}"));
        auto stopped = [&]() { return !self || m_disposed; };
        for (const QString &prefix : prefixes) {
            if (stopped())
                break;
            log::info(QStringLiteral("Scanning subnet ") + prefix + QStringLiteral(".1-254 for port 6000..."));
            for (int start = 1; start <= 254 && !stopped(); start += 25) {
                const int end = std::min(start + 24, 254);
                std::vector<QCoro::Task<bool>> batch;
                QStringList hosts;
                for (int host = start; host <= end; ++host) {
                    hosts << prefix + QLatin1Char('.') + QString::number(host);
                    batch.push_back(tcpConnect(hosts.last(), kDevicePort, m_options.connectTimeout));
                }
                std::vector<bool> open;
                for (auto &attempt : batch)
                    open.push_back(co_await attempt);
                if (stopped())
                    break;
                for (int i = 0; i < hosts.size(); ++i) {
                    if (!open[size_t(i)])
                        continue;
                    const bool valid = co_await validateDeviceHttp(hosts[i], kDevicePort);
                    if (stopped())
                        break;
                    if (valid) {
                        addScannedDevice(hosts[i], kDevicePort, std::nullopt);
                        ++found;
                    } else {
                        log::info(QStringLiteral("TCP hit at ") + hosts[i] + QStringLiteral(":6000 but not a Pellora device, skipping"));
                    }
                }
            }
        }
    } catch (...) {
        if (self)
            isSubnetScanning.set(false);
        throw;
    }
    if (!self)
        co_return found;
    if (!m_disposed)
        log::info(QStringLiteral("Subnet scan complete: found ") + QString::number(found) + QStringLiteral(" device(s)"));
    isSubnetScanning.set(false);
    co_return found;
}

} // namespace halvex
