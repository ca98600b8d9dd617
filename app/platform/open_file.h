#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

namespace halvex {

// Asks the system to open "file://" followed by the path (a folder opens in the file
// manager). Whether the system managed it is not looked at.
QCoro::Task<void> openFile(QString path);

} // namespace halvex
