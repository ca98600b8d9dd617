#pragma once

// One emulated 4x6 printer ("w288h432-normal") served on a loopback port the way the web
// server serves it (the IPP endpoint over the printer registry, 404 for anything else),
// for the benchmarks of the IPP server alone. Its jobs complete at once.

#include "ipp/ipp_job.h"
#include "ipp/ipp_printer_registry.h"
#include "server/http/http_server.h"
#include "server/ipp_endpoint.h"

#include <QHostAddress>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace halvex::bench {

class EmulatedPrinterServer
{
public:
    // Listens and adds the printer; false when it cannot listen.
    bool start()
    {
        IppJobIntake intake = [](IppJobPtr job, std::optional<VirtualPrinterEntry>) -> QCoro::Task<void> {
            job->markCompleted();
            co_return;
        };
        http::Handler notFound = [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
            co_return http::HttpResponse::text(404, QStringLiteral("not found"));
        };
        server.setHandler(http::Pipeline{ippEndpoint(&registry, intake)}.then(notFound));
        if (!server.listen(0, QHostAddress::LocalHost))
            return false;
        auto size = std::make_shared<const PrintSize>(
            PrintSize{QStringLiteral("4x6"), QStringLiteral("w288h432"), 101.6, 152.4});
        QCoro::waitFor(
            registry.reconcile({{PrintMode::normal, {size}}}, QStringLiteral("bench"), server.port(), QStringLiteral("Bench")));
        return true;
    }

    // Stops the printer's announcement and its work.
    void stop() { QCoro::waitFor(registry.stopAll()); }

    [[nodiscard]] quint16 port() const { return server.port(); }

    IppPrinterRegistry registry{nullptr, std::chrono::milliseconds(0)};
    http::HttpServer server;
};

} // namespace halvex::bench
