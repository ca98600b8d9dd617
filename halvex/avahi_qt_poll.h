#pragma once

// The Avahi client library's main-loop hooks served by Qt's event loop: its watches are
// socket notifiers and its timeouts single-shot timers, so the client's D-Bus traffic is
// handled on the application's own thread and no second loop runs.

struct AvahiPoll;

namespace halvex::host {

[[nodiscard]] const AvahiPoll *qtAvahiPoll();

} // namespace halvex::host
