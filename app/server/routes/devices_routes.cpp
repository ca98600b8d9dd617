#include "devices_routes.h"

namespace halvex {

http::Router devicesRoutes(DevicesController *devicesController)
{
    Q_UNUSED(devicesController);
    return http::Router();
}

} // namespace halvex
