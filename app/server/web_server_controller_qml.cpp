// The web server's operations as the views call them (its state is in the properties).

#include "server/web_server_controller.h"

namespace halvex {

PendingOperation *WebServerController::restart()
{
    return PendingOperation::start(this, restartAsync());
}

PendingOperation *WebServerController::setPort(int port)
{
    return PendingOperation::start(this, setPortAsync(port));
}

PendingOperation *WebServerController::setPin(const QString &pin)
{
    return PendingOperation::start(this, setPinAsync(pin.isEmpty() ? std::nullopt : std::optional<QString>(pin)));
}

PendingOperation *WebServerController::getNetworkUrls()
{
    return PendingOperation::start(this, getNetworkUrlsAsync());
}

} // namespace halvex
