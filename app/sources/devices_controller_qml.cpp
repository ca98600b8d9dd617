// The devices controller as the views see it: the device list and the discovery state as
// plain values, the operations of the device screens and the toasts as signals.

#include "sources/devices_controller.h"

namespace halvex {

void DevicesController::forwardNotifications()
{
    connect(&devices, &SignalBase::changed, this, &DevicesController::devicesChanged);
    connect(&m_enabled, &SignalBase::changed, this, &DevicesController::devicesChanged);
    connect(&showDeviceNotifications, &SignalBase::changed, this, &DevicesController::showDeviceNotificationsChanged);
    for (SignalBase *value : std::initializer_list<SignalBase *>{&isDiscovering, &isSubnetScanning, &discoveryTimer,
                                                                &networkInterfaces, &lastSuccessfulDiscovery, &lastError,
                                                                &mdnsAttempts, &consecutiveFailures})
        connect(value, &SignalBase::changed, this, &DevicesController::discoveryChanged);
}

QVariantList DevicesController::devicesValue() const
{
    QVariantList list;
    for (const Device &d : devices.get()) {
        list.append(QVariantMap{
            {QStringLiteral("id"), d.id},
            {QStringLiteral("name"), d.name},
            {QStringLiteral("host"), d.host},
            {QStringLiteral("port"), d.port},
            {QStringLiteral("autoRemove"), d.autoRemove},
            {QStringLiteral("connection"), nameOf(d.connection)},
            {QStringLiteral("isLinkLocal"), d.isLinkLocal},
            {QStringLiteral("enabled"), m_enabled.get().contains(d.id)},
        });
    }
    return list;
}

QVariantList DevicesController::networkInterfacesValue() const
{
    QVariantList list;
    for (const NetworkInterfaceInfo &i : networkInterfaces.get()) {
        list.append(QVariantMap{
            {QStringLiteral("name"), i.name},
            {QStringLiteral("addresses"), i.addresses},
            {QStringLiteral("isLinkLocal"), i.isLinkLocal},
            {QStringLiteral("type"), i.type},
            {QStringLiteral("text"), i.toString()},
        });
    }
    return list;
}

QVariant DevicesController::lastSuccessValue() const
{
    const auto &time = lastSuccessfulDiscovery.get();
    return time ? QVariant(*time) : QVariant();
}

const Device *DevicesController::findById(const QString &id) const
{
    for (const Device &d : devices.get()) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

void DevicesController::addManualDevice(const QString &host, int port, const QString &name)
{
    if (host.trimmed().isEmpty() || port < 1 || port > 65535)
        return;
    Device device;
    device.id = QStringLiteral("manual-") + host.trimmed() + QLatin1Char('-') + QString::number(port);
    device.name = name.trimmed().isEmpty() ? host.trimmed() : name.trimmed();
    device.host = host.trimmed();
    device.port = port;
    device.autoRemove = false;
    device.connection = DeviceConnection::wireless;
    device.isLinkLocal = isLinkLocalAddress(device.host);
    add(device);
}

void DevicesController::removeDevice(const QString &id)
{
    if (const Device *device = findById(id)) {
        const Device copy = *device;
        remove(copy);
    }
}

void DevicesController::setDeviceEnabled(const QString &id, bool enabled)
{
    if (const Device *device = findById(id)) {
        const Device copy = *device;
        setEnabled(copy, enabled, true);
    }
}

PendingOperation *DevicesController::retry()
{
    return PendingOperation::start(this, retryDiscovery());
}

PendingOperation *DevicesController::refreshInterfaces()
{
    auto both = [](QPointer<DevicesController> self) -> QCoro::Task<void> {
        if (self)
            co_await self->refreshNetworkInterfaces();
        if (self)
            co_await self->refreshNetworkProfile();
    };
    return PendingOperation::start(this, both(QPointer<DevicesController>(this)));
}

void DevicesController::announceToast(const DeviceToast &toast)
{
    if (m_options.showToast)
        m_options.showToast(toast);
    const QString look = toast.look == DeviceToast::Look::success ? QStringLiteral("success")
        : toast.look == DeviceToast::Look::error                  ? QStringLiteral("error")
                                                                  : QStringLiteral("warning");
    Q_EMIT toastRequested(toast.id, toast.title, toast.description, look,
                          toast.autoClose ? int(toast.autoClose->count()) : 0);
}

} // namespace halvex
