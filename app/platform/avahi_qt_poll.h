#pragma once

// Avahi's main-loop hooks over Qt's socket notifiers and timers, so the Avahi clients of the
// app (device discovery, the web service's announcement) and of the host (its host-name
// record) run on the one event loop.

#include <QString>

struct AvahiPoll;

namespace halvex {

// The poll to hand to avahi_client_new; it lives for the whole program.
[[nodiscard]] const AvahiPoll *qtAvahiPoll();

// Avahi's text for one of its error codes.
[[nodiscard]] QString avahiError(int code);

} // namespace halvex
