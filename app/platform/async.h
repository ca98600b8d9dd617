#pragma once

// Starting work without waiting for it. A failure of such work is logged, never lost:
// a QCoro task that nobody awaits would otherwise drop its exception silently.

#include <QString>
#include <qcoro/qcorotask.h>

namespace halvex {

// Starts the task; when it fails, logs prefix + the error's text as an error entry
// (under origin when given).
void startDetached(QCoro::Task<void> task, QString prefix = {}, QString origin = {});

} // namespace halvex
