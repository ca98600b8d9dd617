#pragma once

// The companion capture devices known now: the device list, which of them are enabled for
// photo polling, which ones the user switched off, the remembered network hosts, health
// checks every 10 s, device toasts, and discovery (USB, DNS-SD, remembered hosts and a
// sweep of the computer's own /24 networks) on a schedule that slows after failures.

#include "db/database.h"
#include "models/device.h"
#include "platform/pending_operation.h"
#include "platform/reactive.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace halvex {

class MdnsQueryClient;
class UsbMux;

// One network interface as the system lists it (the sweep and the diagnostics read these).
struct SystemInterface {
    QString name;
    QList<QHostAddress> addresses;
    bool isLoopback = false;
};

// A device toast: "'<name>' connected" and the like, or the discovery warning.
struct DeviceToast {
    enum class Look { success, error, warning };
    QString id;
    QString title;
    QString description;
    Look look = Look::success;
    std::optional<std::chrono::milliseconds> autoClose;  // none: stays until closed
};

class DevicesController : public QObject
{
    Q_OBJECT
    /// The listed devices: [{id, name, host, port, autoRemove, connection, isLinkLocal, enabled}].
    Q_PROPERTY(QVariantList devices READ devicesValue NOTIFY devicesChanged)
    /// The identifiers of the enabled devices, in the order they were enabled.
    Q_PROPERTY(QStringList enabled READ enabledValue NOTIFY devicesChanged)
    /// Whether "connected"/"disconnected" toasts are shown; stored on every change.
    Q_PROPERTY(bool showDeviceNotifications READ showNotifications WRITE setShowDeviceNotifications NOTIFY showDeviceNotificationsChanged)
    /// Discovery: a run under way, a sweep under way, whether a next run is scheduled.
    Q_PROPERTY(bool isDiscovering READ discovering NOTIFY discoveryChanged)
    Q_PROPERTY(bool isSubnetScanning READ subnetScanning NOTIFY discoveryChanged)
    Q_PROPERTY(bool isDiscoveryScheduled READ discoveryScheduled NOTIFY discoveryChanged)
    /// The computer's interfaces: [{name, addresses, isLinkLocal, type, text}].
    Q_PROPERTY(QVariantList networkInterfaces READ networkInterfacesValue NOTIFY discoveryChanged)
    /// The local time of the last successful discovery (null before any).
    Q_PROPERTY(QVariant lastSuccessfulDiscovery READ lastSuccessValue NOTIFY discoveryChanged)
    /// The text of the latest DNS-SD error; empty when none.
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY discoveryChanged)
    Q_PROPERTY(int mdnsAttempts READ mdnsAttemptCount NOTIFY discoveryChanged)
    Q_PROPERTY(int consecutiveFailures READ failureCount NOTIFY discoveryChanged)

public:
    // --- what the views call -------------------------------------------------------------

    // Lists a device entered by hand ("manual-<host>-<port>"); a user action enables it.
    Q_INVOKABLE void addManualDevice(const QString &host, int port, const QString &name);
    // Takes the listed device with that identifier (and every entry on its host) off the list.
    Q_INVOKABLE void removeDevice(const QString &id);
    // Switches the listed device with that identifier on or off, as the user.
    Q_INVOKABLE void setDeviceEnabled(const QString &id, bool enabled);
    // Forgets the failures and runs discovery (the diagnostics' retry).
    Q_INVOKABLE halvex::PendingOperation *retry();
    // Refreshes networkInterfaces (and the network profile).
    Q_INVOKABLE halvex::PendingOperation *refreshInterfaces();

    // What discovery reaches the world through; tests replace every part, so that nothing
    // touches a real network.
    struct Options {
        // The computer's interfaces (the system's list when empty).
        std::function<QList<SystemInterface>()> listInterfaces;
        // Answers whether a TCP connection to host:port opens within the limit (a real
        // connect, closed at once, when empty).
        std::function<QCoro::Task<bool>(QString host, quint16 port, std::chrono::milliseconds limit)> connector;
        // Answers whether host:port answers "print-connection" with 200 (a real HTTP check
        // when empty); lets a sweep test stay off the network.
        std::function<QCoro::Task<bool>(QString host, int port)> httpCheck;
        // The mDNS query client of one DNS-SD step (Avahi's client library when empty).
        std::function<std::unique_ptr<MdnsQueryClient>()> mdnsClient;
        // Where the USB shim is loaded from (beside the App library when none).
        std::optional<QString> usbShimPath;
        // Start discovery, its schedule, the pruning and the health timer at construction.
        bool autoStart = true;
        // Shows a toast (the interface installs its toast area; nothing is shown when empty).
        std::function<void(const DeviceToast &)> showToast;
        std::function<void(const QString &toastId)> dismissToast;
        // The clock in milliseconds since the epoch (the system clock when empty).
        std::function<qint64()> clockMs;
        std::chrono::milliseconds healthInterval{10'000};
        std::chrono::milliseconds healthTimeout{5'000};
        std::chrono::milliseconds validateTimeout{2'000};
        std::chrono::milliseconds connectTimeout{300};
        // The DNS-SD step's waits: PTR answers end after ptrWindow, or after ptrSilence
        // without a new one; SRV after srvSilence; an A answer must come within addressLimit.
        std::chrono::milliseconds ptrWindow{5'000};
        std::chrono::milliseconds ptrSilence{10'000};
        std::chrono::milliseconds srvSilence{5'000};
        std::chrono::milliseconds addressLimit{5'000};
    };

    static constexpr int kDevicePort = 6000;

    static QCoro::Task<std::unique_ptr<DevicesController>> create(std::shared_ptr<db::Database> db);
    static QCoro::Task<std::unique_ptr<DevicesController>> create(std::shared_ptr<db::Database> db, Options options);
    ~DevicesController() override;

    // --- the device list ---------------------------------------------------------------

    // Lists a device, gives a better name to one listed by address, or replaces an entry
    // of the same name by a preferred one (USB, then link-local). Writes are not awaited.
    void add(Device device);
    // Takes every entry on the device's host off the list.
    void remove(const Device &device);
    // Switches a listed device on or off; a user action also keeps or drops its
    // disabled-by-user mark.
    void setEnabled(const Device &device, bool enabled, bool isUserAction = false);
    [[nodiscard]] bool isEnabled(const Device &device) const { return m_enabled.get().contains(device.id); }
    // The enabled identifiers, in the order they were enabled.
    [[nodiscard]] const Signal<QStringList> &enabled() const { return m_enabled; }
    [[nodiscard]] const QStringList &disabledByUser() const { return m_disabledByUser.get(); }
    void setShowDeviceNotifications(bool value);

    // --- discovery -----------------------------------------------------------------------

    // One run: USB, DNS-SD, then remembered hosts and the sweep when nothing wireless is
    // listed. Returns at once while a run is under way.
    QCoro::Task<void> discover();
    // Forgets the failures and the last error, then runs.
    QCoro::Task<void> retryDiscovery();
    // Schedules the next run (5, 10 or 15 s by the failure count).
    Q_INVOKABLE void startTimer();
    // Pauses the schedule; a run under way completes.
    Q_INVOKABLE void stopTimer();
    QCoro::Task<void> refreshNetworkInterfaces();
    QCoro::Task<void> refreshNetworkProfile();
    // A free TCP port of 127.0.0.1 (bound, read, released).
    [[nodiscard]] static int getRandomOpenPort();

    // The steps of a run and of the health cycle (public for the tests).
    QCoro::Task<void> discoverUsb();
    QCoro::Task<void> discoverMdns();
    QCoro::Task<int> scanKnownDevices();
    QCoro::Task<int> scanSubnet();
    QCoro::Task<bool> validateDeviceHttp(QString host, int port);
    QCoro::Task<void> healthCheckDevices();
    QCoro::Task<int> pruneStaleKnownDevices();
    // The delay of the next scheduled run for the current failure count.
    [[nodiscard]] std::chrono::milliseconds nextDiscoveryDelay() const;
    // Whether the toast area dropped the device name's toast (the interface calls it).
    void onToastDismissed(const QString &toastId);

    // Stops the timers; a sweep under way stops at its next check.
    void dispose();
    [[nodiscard]] bool isDisposed() const { return m_disposed; }

    [[nodiscard]] const std::shared_ptr<db::Database> &database() const { return m_db; }
    [[nodiscard]] UsbMux *usbMux() const { return m_usbMux.get(); }

    // --- state -------------------------------------------------------------------------

    Signal<QList<Device>> devices;
    Signal<bool> showDeviceNotifications{true};
    // The delay of the pending discovery run; none while the schedule is paused.
    Signal<std::optional<std::chrono::milliseconds>> discoveryTimer;
    Signal<bool> isDiscovering{false};
    Signal<QList<NetworkInterfaceInfo>> networkInterfaces;
    Signal<std::optional<QDateTime>> lastSuccessfulDiscovery;
    Signal<std::optional<QString>> lastError;
    Signal<int> mdnsAttempts{0};
    Signal<int> consecutiveFailures{0};
    Signal<bool> isSubnetScanning{false};
    // Consecutive failed health checks per device identifier.
    QHash<QString, int> healthFailures;
    std::optional<QDateTime> lastSubnetScan;

Q_SIGNALS:
    void devicesChanged();
    void showDeviceNotificationsChanged();
    void discoveryChanged();
    // A toast for the toast area (the interface shows it).
    void toastRequested(const QString &id, const QString &title, const QString &description, const QString &look,
                        int autoCloseMs);
    void toastDismissRequested(const QString &id);

private:
    // Drops the device name's toast entry and answers its toast, if one is on screen.
    std::optional<QString> takeToastId(const QString &deviceName);
    // The views' accessors (devices_controller_qml.cpp).
    void forwardNotifications();
    [[nodiscard]] QVariantList devicesValue() const;
    [[nodiscard]] QStringList enabledValue() const { return m_enabled.get(); }
    [[nodiscard]] bool showNotifications() const { return showDeviceNotifications.get(); }
    [[nodiscard]] bool discovering() const { return isDiscovering.get(); }
    [[nodiscard]] bool subnetScanning() const { return isSubnetScanning.get(); }
    [[nodiscard]] bool discoveryScheduled() const { return discoveryTimer.get().has_value(); }
    [[nodiscard]] QVariantList networkInterfacesValue() const;
    [[nodiscard]] QVariant lastSuccessValue() const;
    [[nodiscard]] QString lastErrorText() const { return lastError.get().value_or(QString()); }
    [[nodiscard]] int mdnsAttemptCount() const { return mdnsAttempts.get(); }
    [[nodiscard]] int failureCount() const { return consecutiveFailures.get(); }
    [[nodiscard]] const Device *findById(const QString &id) const;

    DevicesController(std::shared_ptr<db::Database> db, Options options, QStringList enabled,
                      QStringList disabledByUser, bool showNotifications);

    void storeEnabled();
    void storeDisabledByUser();
    void rememberHost(const Device &device, const QString &failurePrefix);
    void showDeviceToast(const Device &device, const QString &status, DeviceToast::Look look,
                         std::optional<std::chrono::milliseconds> autoClose);
    void showDiscoveryWarningToast();
    void announceToast(const DeviceToast &toast);
    void scheduleNextDiscovery();
    void incrementHealthFailure(const Device &device);
    void addScannedDevice(const QString &host, int port, std::optional<QString> name);
    QCoro::Task<int> discoverMdnsQueries();
    QCoro::Task<bool> tcpConnect(QString host, quint16 port, std::chrono::milliseconds limit);
    QCoro::Task<int> httpStatus(QString host, int port, std::chrono::milliseconds limit, QString timeoutText);
    [[nodiscard]] QList<SystemInterface> systemInterfaces() const;
    [[nodiscard]] qint64 nowMs() const;

    std::shared_ptr<db::Database> m_db;
    Options m_options;
    Signal<QStringList> m_enabled;
    Signal<QStringList> m_disabledByUser;
    std::shared_ptr<UsbMux> m_usbMux;
    std::shared_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<QTimer> m_healthCheckTimer;
    std::unique_ptr<QTimer> m_discoveryTimer;
    QHash<QString, QString> m_toastIds;  // device name -> toast
    int m_toastCounter = 0;
    bool m_disposed = false;
};

// Whether an interface name marks a virtual adapter the sweep passes over.
[[nodiscard]] bool isVirtualAdapter(const QString &interfaceName);
// The "current" list with the older "srv-<host>-<port>" identifiers rewritten.
[[nodiscard]] QStringList migrateEnabledIds(const QStringList &ids);

inline const QString deviceSettingsStore = QStringLiteral("settings");
inline const QString showDeviceNotificationsKey = QStringLiteral("showDeviceNotifications");

} // namespace halvex
