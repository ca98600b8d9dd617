#pragma once

// The routes mounted at "/api/settings" (auto-print, default margins, the web server's port
// and PIN, the version pair, the quick start flag) and the health check "/api/health".

#include "db/database.h"
#include "server/http/router.h"

#include <QPointer>

#include <memory>

namespace halvex {

class PrintController;
class WebServerController;

[[nodiscard]] http::Router settingsRoutes(PrintController *printController, WebServerController *webServer,
                                          std::shared_ptr<db::Database> database);

// GET "/api/health": {"status": "ok", "timestamp": the local time}.
[[nodiscard]] http::Handler healthHandler();

// Whether the text is a web PIN: 4 to 6 digits 0-9 and nothing else.
[[nodiscard]] bool isValidWebPin(const QString &pin);

namespace routes {
// GET and PUT of the default margins, also served by the printers family for each printer.
[[nodiscard]] QCoro::Task<http::HttpResponse> getDefaultMargins(QPointer<PrintController> print, http::HttpRequest request);
[[nodiscard]] QCoro::Task<http::HttpResponse> putDefaultMargins(QPointer<PrintController> print, http::HttpRequest request);
} // namespace routes

} // namespace halvex
