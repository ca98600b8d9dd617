#pragma once

// The routes mounted at "/api/printers": the printer list and the selected printer, a
// refresh, a printer's print sizes, its stored per-size configuration, the default margins
// and the printer configuration file as a download.

#include "db/database.h"
#include "platform/reactive.h"
#include "server/http/router.h"

#include <QPointer>
#include <QString>

#include <memory>

namespace halvex {

class PrintController;

[[nodiscard]] http::Router printersRoutes(PrintController *printController, std::shared_ptr<db::Database> database);

// The printer name made safe for a download's file name: quotes and control characters
// removed, path and shell characters and spaces turned into "_".
[[nodiscard]] QString sanitizeFilename(const QString &name);

namespace routes {
// GET and PUT of the default margins, shared with the settings family.
[[nodiscard]] QCoro::Task<http::HttpResponse> getDefaultMargins(QPointer<PrintController> print, http::HttpRequest request);
[[nodiscard]] QCoro::Task<http::HttpResponse> putDefaultMargins(QPointer<PrintController> print, http::HttpRequest request);

// Sets one of the print controller's settings and waits until it is stored; when the write
// fails the setting goes back to its stored value and the failure is passed on, so the
// answer and the station agree. (For bool, MarginConfig and std::optional<Printer>.)
template<typename T>
QCoro::Task<void> saveSetting(QPointer<PrintController> print, Signal<T> PrintController::*setting, T value, QString key);
} // namespace routes

} // namespace halvex
