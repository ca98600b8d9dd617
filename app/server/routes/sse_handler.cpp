#include "server/routes/sse_handler.h"

#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "printing/print_controller.h"
#include "platform/log.h"
#include "server/request_pipeline.h"
#include "server/routes/route_support.h"

#include <QTcpSocket>
#include <QTimer>

namespace halvex {
namespace {

const QByteArray kHeaderBlock = QByteArrayLiteral("HTTP/1.1 200 OK\r\n"
                                                  "Content-Type: text/event-stream\r\n"
                                                  "Cache-Control: no-cache\r\n"
                                                  "Connection: keep-alive\r\n"
                                                  "X-Accel-Buffering: no\r\n"
                                                  "\r\n");

db::Json timestampJson()
{
    db::Json data = db::Json::object();
    data["timestamp"] = routes::isoLocalNow().toStdString();
    return data;
}

db::Json printerNames(const std::vector<Printer> &printers)
{
    db::Json names = db::Json::array();
    for (const Printer &p : printers)
        names.push_back(p.name.toStdString());
    return names;
}

QList<Event> loadedEvents(const EventsController &events)
{
    return events.events.get().value_or(QList<Event>());
}

// One open stream. It lives as a child of its socket, so it goes when the socket goes at the
// latest; cleanup runs at most once, whichever comes first.
class SseStream : public QObject
{
public:
    SseStream(QPointer<PelloraApiController> api, QPointer<DevicesController> devices,
              QPointer<EventsController> events, QPointer<PrintController> print,
              std::function<int()> count, std::function<void(int)> setCount, SseOptions options)
        : m_api(std::move(api))
        , m_devices(std::move(devices))
        , m_events(std::move(events))
        , m_print(std::move(print))
        , m_count(std::move(count))
        , m_setCount(std::move(setCount))
        , m_options(options)
    {
        m_connectedTimer.setSingleShot(true);
        m_connectedTimer.setInterval(m_options.connectedDelay);
        connect(&m_connectedTimer, &QTimer::timeout, this, [this] {
            if (m_closed)
                return;
            sendEvent(QStringLiteral("connected"), timestampJson());
            sendEvent(QStringLiteral("initial_state"), initialState());
        });
        m_pingTimer.setInterval(m_options.pingInterval);
        connect(&m_pingTimer, &QTimer::timeout, this, [this] { sendEvent(QStringLiteral("ping"), timestampJson()); });
    }

    ~SseStream() override { cleanup(); }

    // Steps 3 to 5 of opening: the "connected" timer, the effects and the ping.
    void open()
    {
        m_connectedTimer.start();
        createEffects();
        m_pingTimer.start();
    }

    // Ends the stream as soon as a PIN is set that it did not present.
    // A PIN set is known to the check at once, so this costs no verification.
    void guardBy(SignalBase *pinChanges, std::shared_ptr<WebPinCheck> pin, std::optional<QString> presented)
    {
        if (!pinChanges || !pin)
            return;
        m_effects.append(connect(pinChanges, &SignalBase::changed, this, [this, pin, presented] {
            if (!pin->isSet() || (presented && pin->isKnown(*presented)))
                return;
            log::debug(QStringLiteral("SSE client did not present the new PIN, ending its stream"));
            end();
        }));
    }

    // Writes the header block and from then on every event straight to the socket.
    void attach(QTcpSocket *socket)
    {
        m_socket = socket;
        setParent(socket);
        connect(socket, &QTcpSocket::disconnected, this, [this] { end(); });
        connect(socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError && m_socket)
                log::debug(QStringLiteral("SSE error writing to socket: ") + m_socket->errorString());
            end();
        });
        write(kHeaderBlock);
    }

    void sendEvent(const QString &name, const db::Json &data)
    {
        if (m_closed)
            return;
        try {
            write(sseEventBytes(name, QByteArray::fromStdString(data.dump())));
        } catch (const std::exception &e) {
            log::debug(QStringLiteral("Failed to send SSE event: ") + QString::fromUtf8(e.what()));
        }
    }

    void cleanup()
    {
        if (m_closed)
            return;
        m_closed = true;
        log::debug(QStringLiteral("SSE client disconnected"));
        m_pingTimer.stop();
        m_connectedTimer.stop();
        // A connection whose controller is gone already is simply not there any more.
        for (const auto &effect : std::as_const(m_effects))
            disconnect(effect);
        m_effects.clear();
        const int count = std::max(0, (m_count ? m_count() : 1) - 1);
        if (m_setCount)
            m_setCount(count);
        log::debug(QStringLiteral("Active connections: %1").arg(count));
    }

private:
    // Ends the stream and lets the socket go (the server deletes it once it is closed).
    void end()
    {
        cleanup();
        if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
    }

    void write(const QByteArray &bytes)
    {
        if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
            end();
            return;
        }
        // A reader that does not keep up is dropped rather than buffered without end.
        if (m_socket->bytesToWrite() + bytes.size() > m_options.maxBacklogBytes) {
            log::debug(QStringLiteral("SSE client is not reading, dropping it"));
            end();
            return;
        }
        if (m_socket->write(bytes) != bytes.size()) {
            log::debug(QStringLiteral("SSE error writing to socket: ") + m_socket->errorString());
            end();
        }
    }

    template<typename F>
    void watch(SignalBase &signal, F &&makeEvent)
    {
        // onChange skips the first run: only later changes are sent.
        m_effects.append(onChange(signal, this, std::forward<F>(makeEvent)));
    }

    void createEffects()
    {
        if (PrintController *print = m_print) {
            watch(print->printers, [this] {
                if (!m_print)
                    return;
                const auto &printers = m_print->printers.get();
                db::Json data = db::Json::object();
                data["count"] = printers.size();
                data["printers"] = printerNames(printers);
                sendEvent(QStringLiteral("printers_updated"), data);
            });
            watch(print->selectedPrinter, [this] {
                if (!m_print)
                    return;
                const auto &selected = m_print->selectedPrinter.get();
                db::Json data = db::Json::object();
                data["printer"] = selected ? db::Json(selected->name.toStdString()) : db::Json(nullptr);
                sendEvent(QStringLiteral("printer_selected"), data);
            });
        }
        createDeviceEffects();
        if (EventsController *events = m_events) {
            watch(events->events, [this] {
                if (!m_events)
                    return;
                const QList<Event> list = loadedEvents(*m_events);
                db::Json codes = db::Json::array();
                for (const Event &e : list)
                    codes.push_back(e.eventcode.toStdString());
                db::Json data = db::Json::object();
                data["count"] = list.size();
                data["events"] = std::move(codes);
                sendEvent(QStringLiteral("events_updated"), data);
            });
        }
        if (PrintController *print = m_print) {
            watch(print->autoprint, [this] {
                if (!m_print)
                    return;
                db::Json data = db::Json::object();
                data["autoprint"] = m_print->autoprint.get();
                sendEvent(QStringLiteral("autoprint_updated"), data);
            });
        }
        if (PelloraApiController *api = m_api) {
            watch(api->isAuthenticated, [this] {
                if (!m_api)
                    return;
                db::Json data = db::Json::object();
                data["isAuthenticated"] = m_api->isAuthenticated.get();
                sendEvent(QStringLiteral("auth_updated"), data);
            });
            watch(api->watching, [this] {
                if (!m_api)
                    return;
                db::Json data = db::Json::object();
                data["watching"] = routes::textArray(m_api->watchingEventcodes());
                sendEvent(QStringLiteral("watching_updated"), data);
            });
        }
    }

    void createDeviceEffects();
    [[nodiscard]] db::Json devicesState() const;

    db::Json initialState() const
    {
        db::Json printers = db::Json::object();
        printers["count"] = m_print ? m_print->printers.get().size() : 0;
        const std::optional<Printer> selected = m_print ? m_print->selectedPrinter.get() : std::nullopt;
        printers["selected"] = selected ? db::Json(selected->name.toStdString()) : db::Json(nullptr);
        db::Json events = db::Json::object();
        events["count"] = m_events ? loadedEvents(*m_events).size() : 0;
        db::Json data = db::Json::object();
        data["printers"] = std::move(printers);
        data["devices"] = devicesState();
        data["events"] = std::move(events);
        data["autoprint"] = m_print ? m_print->autoprint.get() : false;
        data["isAuthenticated"] = m_api ? m_api->isAuthenticated.get() : false;
        return data;
    }

    QPointer<PelloraApiController> m_api;
    QPointer<DevicesController> m_devices;
    QPointer<EventsController> m_events;
    QPointer<PrintController> m_print;
    std::function<int()> m_count;
    std::function<void(int)> m_setCount;
    SseOptions m_options;
    QPointer<QTcpSocket> m_socket;
    QTimer m_connectedTimer;
    QTimer m_pingTimer;
    QList<QMetaObject::Connection> m_effects;
    bool m_closed = false;
};

void SseStream::createDeviceEffects()
{
    DevicesController *devices = m_devices;
    if (!devices)
        return;
    watch(devices->devices, [this] {
        if (!m_devices)
            return;
        const QList<Device> &list = m_devices->devices.get();
        db::Json names = db::Json::array();
        for (const Device &d : list)
            names.push_back(d.name.toStdString());
        db::Json data = db::Json::object();
        data["count"] = list.size();
        data["devices"] = std::move(names);
        sendEvent(QStringLiteral("devices_updated"), data);
    });
    m_effects.append(connect(&devices->enabled(), &SignalBase::changed, this, [this] {
        if (!m_devices)
            return;
        db::Json data = db::Json::object();
        data["enabled"] = routes::textArray(m_devices->enabled().get());
        sendEvent(QStringLiteral("devices_enabled_updated"), data);
    }));
}

db::Json SseStream::devicesState() const
{
    db::Json devices = db::Json::object();
    devices["count"] = m_devices ? m_devices->devices.get().size() : 0;
    devices["enabled"] = m_devices ? routes::textArray(m_devices->enabled().get()) : db::Json::array();
    return devices;
}

} // namespace

QByteArray sseEventBytes(const QString &name, const QByteArray &json)
{
    return QByteArrayLiteral("event: ") + name.toUtf8() + QByteArrayLiteral("\ndata: ") + json + QByteArrayLiteral("\n\n");
}

http::Handler sseHandler(SseSources sources)
{
    auto shared = std::make_shared<SseSources>(std::move(sources));
    QPointer<PelloraApiController> api(shared->apiController);
    DevicesController *devices(shared->devicesController);
    QPointer<EventsController> events(shared->eventsController);
    QPointer<PrintController> print(shared->printController);
    return [shared, api, devices, events, print](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
        const SseOptions &options = shared->options;
        const int open = shared->clientCount ? shared->clientCount() : 0;
        if (open >= options.maxStreams) {
            db::Json body = db::Json::object();
            body["error"] = "Too many connections. Please try again later.";
            body["max_connections"] = options.maxStreams;
            co_return jsonResponse(body, 503);
        }
        if (shared->setClientCount)
            shared->setClientCount(open + 1);
        log::debug(QStringLiteral("SSE client connected. Active connections: %1").arg(open + 1));

        auto *stream = new SseStream(api, devices, events, print, shared->clientCount, shared->setClientCount, options);
        stream->open();
        stream->guardBy(shared->pinChanges, shared->pin, offeredPin(request));
        QTcpSocket *socket = request.takeOver();
        if (!socket) {
            delete stream;  // cleans up: the count goes back down
            co_return http::HttpResponse(500);
        }
        stream->attach(socket);
        // Not sent: the stream writes its own answer on the socket.
        co_return http::HttpResponse(200);
    };
}

} // namespace halvex
