#pragma once

// The routes mounted at "/api/devices": the companion devices with their enabled state,
// enabling and disabling them, adding one by its IP address, removing a manually added one,
// starting a discovery and listing the computer's network interfaces.

#include "server/http/router.h"

namespace halvex {

class DevicesController;

[[nodiscard]] http::Router devicesRoutes(DevicesController *devicesController);

} // namespace halvex
