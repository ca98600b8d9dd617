#include "server/routes/devices_routes.h"

#include "sources/devices_controller.h"
#include "platform/async.h"
#include "server/request_pipeline.h"
#include "server/routes/route_support.h"

#include <QPointer>
#include <QRegularExpression>

namespace halvex {
namespace {

using routes::controllerOf;
using routes::errorResponse;
using routes::kReadsBody;
using routes::successResponse;

db::Json deviceJson(const Device &device, const QStringList &enabled)
{
    db::Json json = db::Json::object();
    json["id"] = device.id.toStdString();
    json["name"] = device.name.toStdString();
    json["host"] = device.host.toStdString();
    json["port"] = device.port;
    json["connection"] = nameOf(device.connection).toStdString();
    json["isManual"] = device.id.startsWith(QLatin1String("manual-"));
    // From the address text, whatever the entry says.
    json["isLinkLocal"] = device.host.startsWith(QLatin1String("169.254."));
    json["enabled"] = enabled.contains(device.id);
    json["autoRemove"] = device.autoRemove;
    return json;
}

std::optional<Device> findDevice(const DevicesController &devices, const QString &id)
{
    for (const Device &d : devices.devices.get())
        if (d.id == id)
            return d;
    return std::nullopt;
}

http::HttpResponse deviceNotFound()
{
    return errorResponse(404, QStringLiteral("Device not found"));
}

// A JSON integer as such (within 64 bits), any other value through its text form; 6000 when
// that is no decimal integer.
qint64 portOf(const db::Json &body)
{
    const auto it = body.find("port");
    if (it == body.end())
        return DevicesController::kDevicePort;
    if (it->is_number_integer())
        return it->is_number_unsigned() ? qint64(std::min<quint64>(it->get<quint64>(), quint64(LLONG_MAX)))
                                        : it->get<qint64>();
    const QString text = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
    bool ok = false;
    const qint64 parsed = text.trimmed().toLongLong(&ok, 10);
    return ok ? parsed : DevicesController::kDevicePort;
}

using Devices = QPointer<DevicesController>;

// The companion devices with their enabled state, and whether a discovery runs.
QCoro::Task<http::HttpResponse> getDevices(Devices devices, http::HttpRequest)
{
    const DevicesController &dc = controllerOf(devices);
    const QStringList enabled = dc.enabled().get();
    db::Json list = db::Json::array();
    for (const Device &d : dc.devices.get())
        list.push_back(deviceJson(d, enabled));
    db::Json body = db::Json::object();
    body["devices"] = std::move(list);
    body["isDiscovering"] = dc.isDiscovering.get();
    co_return jsonResponse(body);
}

// The ids of the enabled devices.
QCoro::Task<http::HttpResponse> getEnabled(Devices devices, http::HttpRequest)
{
    db::Json body = db::Json::object();
    body["enabled"] = routes::textArray(controllerOf(devices).enabled().get());
    co_return jsonResponse(body);
}

// Enables or disables a device.
QCoro::Task<http::HttpResponse> putDeviceEnabled(Devices devices, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const std::optional<bool> enabled = routes::optionalBool(body, "enabled");
    if (!enabled)
        co_return errorResponse(400, QStringLiteral("enabled is required"));
    DevicesController &dc = controllerOf(devices);
    const std::optional<Device> device = findDevice(dc, routes::decodedParam(request, QStringLiteral("id")));
    if (!device)
        co_return deviceNotFound();
    dc.setEnabled(*device, *enabled, true);
    co_return successResponse();
}

// Adds a device by its dotted IPv4 address and port.
QCoro::Task<http::HttpResponse> postDevice(Devices devices, http::HttpRequest request)
{
    const db::Json body = co_await parseJsonBody(request);
    const std::optional<QString> name = routes::optionalText(body, "name");
    const std::optional<QString> host = routes::optionalText(body, "host");
    const qint64 port = portOf(body);
    if (!host || host->isEmpty())
        co_return errorResponse(400, QStringLiteral("host is required"));
    static const QRegularExpression dotted(QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    const QRegularExpressionMatch match = dotted.match(*host);
    if (!match.hasMatch())
        co_return errorResponse(400, QStringLiteral("Invalid IP address format"));
    for (int group = 1; group <= 4; ++group)
        if (match.captured(group).toInt() > 255)
            co_return errorResponse(400, QStringLiteral("Invalid IP address: octets must be 0-255"));
    if (port < 1 || port > 65535)
        co_return errorResponse(400, QStringLiteral("Invalid port: must be 1-65535"));

    Device device;
    device.id = QStringLiteral("manual-%1-%2").arg(*host).arg(port);
    device.name = name ? *name : QStringLiteral("Manual Device (%1)").arg(*host);
    device.host = *host;
    device.port = int(port);
    device.autoRemove = false;
    device.connection = DeviceConnection::wireless;
    device.isLinkLocal = false;
    DevicesController &dc = controllerOf(devices);
    dc.add(device);
    db::Json answer = db::Json::object();
    answer["success"] = true;
    answer["device"] = deviceJson(device, dc.enabled().get());
    co_return jsonResponse(answer);
}

// Removes a manually added device.
QCoro::Task<http::HttpResponse> deleteDevice(Devices devices, http::HttpRequest request)
{
    const QString id = routes::decodedParam(request, QStringLiteral("id"));
    if (!id.startsWith(QLatin1String("manual-")))
        co_return errorResponse(400, QStringLiteral("Can only remove manually added devices"));
    DevicesController &dc = controllerOf(devices);
    const std::optional<Device> device = findDevice(dc, id);
    if (!device)
        co_return deviceNotFound();
    dc.remove(*device);
    co_return successResponse();
}

// Starts a discovery.
QCoro::Task<http::HttpResponse> postDiscover(Devices devices, http::HttpRequest)
{
    // Answered at once; a discovery already running makes this one return straight away.
    startDetached(controllerOf(devices).discover(), QStringLiteral("[device] Discovery failed: "));
    db::Json body = db::Json::object();
    body["success"] = true;
    body["message"] = "Discovery started";
    co_return jsonResponse(body);
}

// The computer's network interfaces with their addresses.
QCoro::Task<http::HttpResponse> getNetworkInterfaces(Devices devices, http::HttpRequest)
{
    db::Json list = db::Json::array();
    for (const NetworkInterfaceInfo &iface : controllerOf(devices).networkInterfaces.get()) {
        db::Json json = db::Json::object();
        json["name"] = iface.name.toStdString();
        json["addresses"] = routes::textArray(iface.addresses);
        json["isLinkLocal"] = iface.isLinkLocal;
        json["type"] = iface.type.toStdString();
        list.push_back(std::move(json));
    }
    db::Json body = db::Json::object();
    body["interfaces"] = std::move(list);
    co_return jsonResponse(body);
}

constexpr auto kRoutes = std::to_array<routes::Route<Devices>>({
    {"GET", "/", &getDevices},
    {"GET", "/enabled", &getEnabled},
    {"PUT", "/:id/enabled", &putDeviceEnabled, kReadsBody},
    {"POST", "/", &postDevice, kReadsBody},
    {"DELETE", "/:id", &deleteDevice},
    {"POST", "/discover", &postDiscover},
    {"GET", "/network-interfaces", &getNetworkInterfaces},
});

} // namespace

http::Router devicesRoutes(DevicesController *devicesController)
{
    return routes::routerOf(Devices(devicesController), kRoutes);
}

} // namespace halvex
