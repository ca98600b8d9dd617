// The device poll: each tick asks every enabled companion device for its print requests since
// the device's cursor, downloads and stores them, autoprints them and keeps the cursor.

#include "sources/photo_controller.h"
#include "sources/photo_controller_internal.h"

#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/usbmux/usb_mux.h"
#include "printing/print_controller.h"
#include "platform/bounded_fetch.h"
#include "platform/log.h"
#include "platform/utils.h"

#include <QUrlQuery>

namespace halvex {

using db::Json;
using namespace photointake;

QCoro::Task<void> PhotoController::pollDevices()
{
    if (isPollingDevices.get() || m_disposed)
        co_return;
    QPointer<PhotoController> self(this);
    isPollingDevices.set(true);
    try {
        QList<Device> targets;
        if (m_devices) {
            const QStringList &enabledIds = m_devices->enabled().get();
            for (const Device &device : m_devices->devices.get()) {
                if (enabledIds.contains(device.id))
                    targets << device;
            }
        }
        // Every device at once; the tick lasts as long as the slowest.
        std::vector<QCoro::Task<void>> polls;
        polls.reserve(static_cast<size_t>(targets.size()));
        for (const Device &device : targets)
            polls.push_back(pollDevice(device));
        for (auto &poll : polls)
            co_await poll;
    } catch (const std::exception &e) {
        log::error(text(e), origin("_pollDevices"));
    }
    if (self)
        isPollingDevices.set(false);
}

QCoro::Task<void> PhotoController::pollDevice(Device device)
{
    QPointer<PhotoController> self(this);
    auto db = m_db;
    auto network = m_network;
    const QString where = QStringLiteral("@_pollDevice");
    std::optional<qint64> newCursor;
    try {
        std::optional<qint64> cursor;
        if (auto it = deviceCursors.find(device.name); it != deviceCursors.end()) {
            cursor = *it;
        } else {
            const db::Value record = co_await db->get(deviceCursorStore, device.name);
            if (!self)
                co_return;
            if (record && record->is_object()) {
                const auto ts = record->find("timestamp");
                if (ts != record->end() && ts->is_number_integer()) {
                    cursor = ts->get<qint64>();
                    deviceCursors.insert(device.name, *cursor);
                }
            }
        }
        const bool known = cursor.has_value();

        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(device.host);
        url.setPort(device.port);
        url.setPath(QStringLiteral("/print"));
        if (cursor) {
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("timestamp"), QString::number(*cursor));
            url.setQuery(query);
        }
        const FetchLimits limits{m_options.deviceRequestTimeout, m_options.maxAnswerBytes,
                                 QStringLiteral("Device poll timed out")};
        const HttpAnswer answer = co_await fetchBounded(network, makeNetworkRequest(url, 0, false), "GET", {}, limits);
        if (!self || m_disposed)
            co_return;
        const DeviceResponse response = DeviceResponse::fromMap(parseObject(answer.body));
        if (!response.requests.isEmpty())
            log::debug(QStringLiteral("[device] ") + device.name + QStringLiteral(": Found ")
                       + QString::number(response.requests.size()) + QStringLiteral(" photo(s)"));
        if (response.requests.isEmpty())
            newCursor = response.timestamp;

        for (Photo photo : response.requests) {
            log::debug(QStringLiteral("[device] Photo: fileId=") + photo.fileId + QStringLiteral(", eventcode=")
                       + photo.eventcode + QStringLiteral(", copies=") + QString::number(photo.copies));
            const auto path = co_await downloadDevicePhoto(device, photo.address, photo.eventcode, photo.fileId);
            if (!self || m_disposed)
                co_return;
            if (!path) {
                log::debug(QStringLiteral("[device] FAILED to download photo ") + photo.fileId);
                continue;
            }
            photo.path = *path;
            log::debug(QStringLiteral("[device] Downloaded to: ") + *path);
            if (m_events)
                co_await m_events->ensureFromDevice(device, photo.eventcode);
            if (!self || m_disposed)
                co_return;
            co_await m_store.addPhoto(photo, true);
            if (!self || m_disposed)
                co_return;
            if (m_print && m_print->autoprint.get() && known) {
                SizeOverrides overrides = co_await m_settings.getSizeOverrides(photo.eventcode);
                if (!self || m_disposed)
                    co_return;
                log::debug(QStringLiteral("[device] Autoprinting: ") + QString::number(photo.copies)
                           + QStringLiteral(" copies"));
                startPrint(photo, photo.copies, std::move(overrides));
            }
            newCursor = photo.timestamp;
        }
        if (!response.requests.isEmpty())
            co_await m_store.refresh();
    } catch (const ConnectionFailure &e) {
        log::error(text(e), where);
        if (self && !m_disposed && device.autoRemove) {
            if (device.proxy) {
                try {
                    device.proxy->close();
                } catch (const std::exception &closeError) {
                    log::error(text(closeError), where);
                }
            }
            if (m_devices)
                m_devices->remove(device);
        }
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
    if (!self || m_disposed || !newCursor)
        co_return;
    deviceCursors.insert(device.name, *newCursor);
    Json cursorRecord = Json::object();
    cursorRecord["timestamp"] = *newCursor;
    try {
        co_await db->put(deviceCursorStore, device.name, std::move(cursorRecord), true);
    } catch (const std::exception &e) {
        log::error(text(e), where);
    }
}

} // namespace halvex
