#pragma once

// GET "/api/sse": a server-sent event stream that tells a browser about changes of the
// printers, the selected printer, the companion devices, the events, the auto-print switch
// and the cloud account, with a ping every 30 s.
//
// Each stream takes its connection over and writes to the socket directly. What the socket
// has not yet sent is bounded: a client that stops reading is dropped once its backlog passes
// maxBacklogBytes, and a client that goes away is cleaned up as soon as the socket notices.

#include "platform/reactive.h"
#include "server/http/http_handler.h"
#include "server/web_pin_check.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

namespace halvex {

class DevicesController;
class EventsController;
class PelloraApiController;
class PrintController;

struct SseOptions {
    int maxStreams = 50;
    std::chrono::milliseconds connectedDelay{100};
    std::chrono::milliseconds pingInterval{30'000};
    // Bytes a stream may have waiting in its socket before the client counts as gone.
    qint64 maxBacklogBytes = 256 * 1024;
};

struct SseSources {
    PelloraApiController *apiController = nullptr;
    DevicesController *devicesController = nullptr;
    EventsController *eventsController = nullptr;
    PrintController *printController = nullptr;
    std::function<int()> clientCount;
    std::function<void(int)> setClientCount;
    // When a PIN is set or changed, the streams that did not present it end: what they would
    // go on telling is what the PIN now guards.
    std::shared_ptr<WebPinCheck> pin;
    SignalBase *pinChanges = nullptr;
    SseOptions options;
};

[[nodiscard]] http::Handler sseHandler(SseSources sources);

// One event on the wire: "event: <name>\ndata: <json>\n\n".
[[nodiscard]] QByteArray sseEventBytes(const QString &name, const QByteArray &json);

} // namespace halvex
