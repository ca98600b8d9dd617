#pragma once

// The routes mounted at "/api/events": the loaded events, one event with its settings,
// deleting an event, and three per-event settings (the cloud auto-print rule, the size
// overrides and a copy folder of the browser's own), read and written through PhotoSettings.

#include "db/database.h"
#include "server/http/router.h"

#include <memory>

namespace halvex {

class EventsController;
class PhotoController;

[[nodiscard]] http::Router eventsRoutes(EventsController *eventsController, PhotoController *photoController,
                                        std::shared_ptr<db::Database> database);

} // namespace halvex
