#pragma once

// Applies the printer configurations that the remote configuration names ("printerConfigs",
// the list for this platform) to the installed printers they are meant for, except printers
// whose configuration the operator saved on this computer. Start-up runs it, without
// waiting, when the remote configuration is a new version.

#include <qcoro/qcorotask.h>

#include <memory>

namespace halvex {

namespace db {
class Database;
}
class PrintController;
class RemoteConfig;

// Failures of one file are logged and the next file follows; a malformed "printerConfigs"
// member or a failing printer list ends the run with that failure.
QCoro::Task<void> loadPrinterConfigs(std::shared_ptr<RemoteConfig> remoteConfig, PrintController *printController,
                                     std::shared_ptr<db::Database> db);

} // namespace halvex
