#pragma once

#include "providers.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace halvex {

// Start-up: opens the data, creates every long-lived object in a fixed order and
// answers the provider scope that hands them to the interface. A failure of any
// awaited step is thrown: start-up cannot continue past it.
QCoro::Task<std::unique_ptr<ProviderScope>> startUp();

} // namespace halvex
