#pragma once

#include "shell/providers.h"

#include <qcoro/qcorotask.h>

#include <memory>

class QQmlEngine;

namespace halvex {

// Start-up: opens the data, creates every long-lived object in a fixed order and
// answers the provider scope that hands them to the interface. A failure of any
// awaited step is thrown: start-up cannot continue past it. Without an interface to come
// (a headless station) nothing only the views use is loaded.
QCoro::Task<std::unique_ptr<ProviderScope>> startUp(bool withInterface = true);

// The crash-log handler of the views: every error the engine catches in them (an exception
// thrown in a binding or handler, a value a property cannot take) is written to its own crash
// log and nowhere else; the engine's other diagnostics go to the debug log.
void installCrashLogHandler(QQmlEngine &engine);

} // namespace halvex
