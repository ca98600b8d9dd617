#pragma once

// Starting work without waiting for it. A failure of such work is logged, never lost:
// a QCoro task that nobody awaits would otherwise drop its exception silently.

#include <QString>
#include <qcoro/qcorotask.h>

namespace halvex {

// Starts the task; when it fails, logs prefix + the error's text as an error entry
// (under origin when given).
void startDetached(QCoro::Task<void> task, QString prefix = {}, QString origin = {});

// Lets the events waiting on the event loop run before the task goes on: long work done on
// the loop in slices yields between them.
QCoro::Task<void> yieldToEventLoop();

} // namespace halvex
