/*
 * Builds device entries from DNS-SD records, converts known-device records to and from JSON, and
 * describes the computer's network interfaces. Device entries and interfaces share one prefix test
 * for link-local addresses. An interface's type is guessed from its name alone, without asking the
 * system what the hardware is.
 */
#include "models/device.h"

#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <stdexcept>

namespace halvex {

using db::Json;

QString nameOf(DeviceConnection connection)
{
    return connection == DeviceConnection::usb ? QStringLiteral("usb") : QStringLiteral("wireless");
}

std::optional<DeviceConnection> deviceConnectionFromName(const QString &name)
{
    if (name == QLatin1String("usb"))
        return DeviceConnection::usb;
    if (name == QLatin1String("wireless"))
        return DeviceConnection::wireless;
    return std::nullopt;
}

bool isLinkLocalAddress(const QString &address)
{
    return address.startsWith(QLatin1String("169.254.")) || address.toLower().startsWith(QLatin1String("fe80:"));
}

Device Device::fromSrvResource(const SrvResource &srv, const AddressResource &address)
{
    Device d;
    d.id = address.address + QLatin1Char('_') + QString::number(srv.port);
    // The display name is the first label of the target: "studio-cam.local" gives "studio-cam". A
    // target without a dot is kept whole.
    const qsizetype dot = srv.target.indexOf(QLatin1Char('.'));
    d.name = dot < 0 ? srv.target : srv.target.left(dot);
    d.host = address.address;
    d.port = srv.port;
    d.autoRemove = true;
    d.connection = DeviceConnection::wireless;
    d.isLinkLocal = isLinkLocalAddress(address.address);
    return d;
}

// Throws only when the record is not an object. A member that is missing or has the wrong type
// keeps its default, so a "port" stored as text reads as 6000.
KnownDeviceRecord KnownDeviceRecord::fromJson(const Json &json)
{
    if (!json.is_object())
        throw std::invalid_argument("Known device: expected an object");
    KnownDeviceRecord r;
    if (const auto it = json.find("lastSeen"); it != json.end() && it->is_number_integer())
        r.lastSeen = it->get<qint64>();
    if (const auto it = json.find("name"); it != json.end() && it->is_string())
        r.name = QString::fromStdString(it->get<std::string>());
    if (const auto it = json.find("port"); it != json.end() && it->is_number_integer())
        r.port = it->get<int>();
    return r;
}

Json KnownDeviceRecord::toJson() const
{
    Json j = Json::object();
    j["lastSeen"] = lastSeen;
    j["name"] = name ? Json(name->toStdString()) : Json(nullptr);
    j["port"] = port;
    return j;
}

// The type is derived from the member name, since the parameter has been moved from by then.
// Members are initialised in declaration order, so name must stay declared ahead of type.
NetworkInterfaceInfo::NetworkInterfaceInfo(QString name_, QStringList addresses_)
    : name(std::move(name_))
    , addresses(std::move(addresses_))
    , type(typeForName(name))
{
    // One link-local address marks the whole interface, even when it has routable addresses too.
    for (const auto &a : addresses) {
        if (isLinkLocalAddress(a)) {
            isLinkLocal = true;
            break;
        }
    }
}

NetworkInterfaceInfo NetworkInterfaceInfo::fromSystem(const QNetworkInterface &iface)
{
    QStringList texts;
    // Qt may append a scope to an IPv6 text, as in "fe80::1%en0"; the link-local test looks at the
    // start and is not disturbed by it.
    for (const auto &entry : iface.addressEntries())
        texts << entry.ip().toString();
    return NetworkInterfaceInfo(iface.name(), texts);
}

QString NetworkInterfaceInfo::typeForName(const QString &interfaceName)
{
    const QString n = interfaceName.toLower();
    // Must run before the Ethernet test, whose "en" prefix would also catch "en0". As it stands
    // "en0" gives Wi-Fi and "en5" gives Ethernet.
    if (n.contains(QLatin1String("wi-fi")) || n.contains(QLatin1String("wifi")) || n.contains(QLatin1String("wlan"))
        || n.contains(QLatin1String("airport")) || n.startsWith(QLatin1String("en0")))
        return QStringLiteral("Wi-Fi");
    if (n.contains(QLatin1String("ethernet")) || n.contains(QLatin1String("eth")) || n.startsWith(QLatin1String("en"))
        || n.contains(QLatin1String("thunderbolt")))
        return QStringLiteral("Ethernet");
    return QStringLiteral("Unknown");
}

QString NetworkInterfaceInfo::toString() const
{
    return name + QStringLiteral(" (") + type + QStringLiteral("): ") + addresses.join(QStringLiteral(", "))
        + (isLinkLocal ? QStringLiteral(" [Link-Local]") : QString());
}

} // namespace halvex
