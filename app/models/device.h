#pragma once

// A companion capture device (network or USB) and a network interface of the computer.

#include "db/database.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QNetworkInterface;

namespace halvex {

class UsbMuxProxy;  // the local port forward of a USB device

enum class DeviceConnection { usb, wireless };

// "usb" or "wireless".
[[nodiscard]] QString nameOf(DeviceConnection connection);
[[nodiscard]] std::optional<DeviceConnection> deviceConnectionFromName(const QString &name);

// Whether an address text is link-local: "169.254." or, in lower case, "fe80:".
[[nodiscard]] bool isLinkLocalAddress(const QString &address);

// The parts of a DNS-SD service (SRV) record and of its target's address (A) record that
// make a device entry.
struct SrvResource {
    QString target;  // "studio-cam.local"
    int port = 0;
};
struct AddressResource {
    QString address;  // "192.168.1.20"
};

struct Device {
    QString id;    // "<host>_<port>", a USB identifier, or "manual-<host>-<port>"
    QString name;  // display name; also keys the disabled list, the toasts and the poll cursor
    QString host;
    int port = 6000;
    bool autoRemove = true;
    DeviceConnection connection = DeviceConnection::wireless;
    // Shared by every copy of the entry; the forward stops when the last holder lets go.
    std::shared_ptr<UsbMuxProxy> proxy;
    bool isLinkLocal = false;

    // The entry of a device found by DNS-SD.
    [[nodiscard]] static Device fromSrvResource(const SrvResource &srv, const AddressResource &address);

    // Two entries are the same device when host and port are.
    [[nodiscard]] bool operator==(const Device &other) const { return host == other.host && port == other.port; }
};

[[nodiscard]] inline size_t qHash(const Device &device, size_t seed = 0)
{
    return qHashMulti(seed, device.host, device.port);
}

// A "known-devices" record (key: the device's host).
struct KnownDeviceRecord {
    qint64 lastSeen = 0;  // milliseconds since the epoch
    std::optional<QString> name;
    int port = 6000;

    // A record without "port" reads as 6000, one without "name" as unnamed.
    [[nodiscard]] static KnownDeviceRecord fromJson(const db::Json &json);
    [[nodiscard]] db::Json toJson() const;
};

struct NetworkInterfaceInfo {
    QString name;
    QStringList addresses;
    bool isLinkLocal = false;
    QString type;  // "Wi-Fi", "Ethernet" or "Unknown"

    NetworkInterfaceInfo() = default;
    // Derives isLinkLocal and type from the name and addresses.
    NetworkInterfaceInfo(QString name, QStringList addresses);
    // One interface as the system lists it (its address texts in the system's order).
    [[nodiscard]] static NetworkInterfaceInfo fromSystem(const QNetworkInterface &iface);

    // "Wi-Fi", "Ethernet" or "Unknown" for an interface name.
    [[nodiscard]] static QString typeForName(const QString &name);
    // "en0 (Wi-Fi): 192.168.1.2, fe80::1 [Link-Local]"
    [[nodiscard]] QString toString() const;

    [[nodiscard]] bool operator==(const NetworkInterfaceInfo &other) const = default;
};

inline const QString devicesEnabledStore = QStringLiteral("devices-enabled-store");
inline const QString knownDevicesStore = QStringLiteral("known-devices");

} // namespace halvex

template<>
struct std::hash<halvex::Device> {
    size_t operator()(const halvex::Device &device) const noexcept { return halvex::qHash(device); }
};
