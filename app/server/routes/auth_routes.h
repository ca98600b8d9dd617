#pragma once

// The routes mounted at "/api/auth": the cloud account's state, sign-in and sign-out, the
// watched events and the cloud's event search.

#include "server/http/router.h"

namespace halvex {

class PelloraApiController;

[[nodiscard]] http::Router authRoutes(PelloraApiController *apiController);

} // namespace halvex
