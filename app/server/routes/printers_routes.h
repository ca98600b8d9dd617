#pragma once

// The routes mounted at "/api/printers": the printer list and the selected printer, a
// refresh, a printer's print sizes, its stored per-size configuration, the default margins
// and the printer configuration file as a download.

#include "db/database.h"
#include "server/http/router.h"

#include <QString>

#include <memory>

namespace halvex {

class PrintController;

[[nodiscard]] http::Router printersRoutes(PrintController *printController, std::shared_ptr<db::Database> database);

// The printer name made safe for a download's file name: quotes and control characters
// removed, path and shell characters and spaces turned into "_".
[[nodiscard]] QString sanitizeFilename(const QString &name);

} // namespace halvex
