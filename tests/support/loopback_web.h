#pragma once

// The web server of a station that a test or a benchmark builds in its own process: on a
// loopback port of its own, announcing nothing, with the photos' data folder of the station.

#include "server/web_server_controller.h"

#include <QHostAddress>
#include <QString>

#include <chrono>

namespace halvex::test {

inline WebServerController::Options loopbackWebOptions(const QString &dataFolder)
{
    WebServerController::Options options;
    options.ports = {0};
    options.address = QHostAddress::LocalHost;
    options.announce = false;
    options.advertiseSettle = std::chrono::milliseconds(0);
    options.dataFolder = dataFolder;
    return options;
}

} // namespace halvex::test
