#pragma once

// An emulated-printer service served over HTTP on loopback, for tests that speak to it with
// real IPP clients (ipptool, a CUPS queue). The job intake stands in for the web server's:
// it keeps every job it is given, refuses what the real intake refuses before its first
// wait, and completes the rest a moment later.

#include "ipp/ipp_operations.h"
#include "ipp/ipp_printer_registry.h"
#include "ipp/ipp_request_handler.h"
#include "server/http/http_server.h"
#include "server/ipp_endpoint.h"
#include "ipp_test_support.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <qcoro/qcorotimer.h>

#include <memory>

namespace halvex::test {

struct ReceivedJob {
    IppJobPtr job;
    std::optional<VirtualPrinterEntry> entry;
    QByteArray document; // the document as the intake got it
};

class IppTestServer
{
public:
    IppTestServer()
        : registry(nullptr, std::chrono::milliseconds(0))
    {
        installStubAdvertiser();
        IppJobIntake intake = [this](IppJobPtr job, std::optional<VirtualPrinterEntry> entry) {
            return this->intake(std::move(job), std::move(entry));
        };
        http::Handler notFound = [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
            co_return http::HttpResponse::text(404, QStringLiteral("not found"));
        };
        server.setHandler(http::Pipeline{ippEndpoint(&registry, intake)}.then(notFound));
    }

    // Listens on a free loopback port and registers the emulated printers of the sizes.
    bool start(PrintSizesByMode sizes = defaultSizes(), const QString &baseName = QStringLiteral("Studio"))
    {
        if (!server.listen(0, QHostAddress::LocalHost))
            return false;
        await(registry.reconcile(std::move(sizes), QStringLiteral("halvex-test"), server.port(), baseName));
        return !registry.isEmpty();
    }

    static PrintSizesByMode defaultSizes()
    {
        auto size = [](const char *name, const char *keyword, double w, double h) {
            return std::make_shared<const PrintSize>(
                PrintSize{QLatin1String(name), QLatin1String(keyword), w, h});
        };
        return {
            {PrintMode::normal, {size("4x6", "w288h432", 101.6, 152.4), size("5x7", "w360h504", 127, 177.8)}},
            {PrintMode::strip, {size("2x6", "Strip2x6", 50.8, 152.4)}},
        };
    }

    [[nodiscard]] QString url(const QString &key = QStringLiteral("w288h432-normal")) const
    {
        return QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(server.port()).arg(key);
    }

    // The refusals the real intake makes before its first wait: PDF and non-image formats.
    QCoro::Task<void> intake(IppJobPtr job, std::optional<VirtualPrinterEntry> entry)
    {
        received.append(ReceivedJob{job, entry, job->documentData()});
        if (!IppOperations::isAcceptedFormat(job->documentFormat())) {
            job->abort();
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(intakeDelayMs));
        job->markCompleted();
    }

    IppPrinterRegistry registry;
    http::HttpServer server;
    QList<ReceivedJob> received;
    int intakeDelayMs = 20;
};

} // namespace halvex::test
