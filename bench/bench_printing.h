#pragma once

// The print controller of a benchmark that prints through PrintController.print to the
// private cupsd: a database in a folder of the benchmark's own with the printer back-end over
// it, analytics and a remote configuration that never reach the network, and the printer of
// the benchmark stored as the selected one before the controller starts.

#include "services/analytics.h"
#include "printing/print_controller.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "printing/printers.h"
#include "services/remote_config.h"

#include "bench_support.h"

#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace halvex::bench {

class BenchPrinting
{
public:
    // The database in dir, the printer back-end, analytics and the remote configuration; the
    // printer of that name stored as the selected one.
    void open(const QString &dir, const QString &printer)
    {
        CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
        db = QCoro::waitFor(db::Database::open(dir + QStringLiteral("/.halvex.db")));
        QCoro::waitFor(Printers::initialize(db));
        Analytics::Settings analyticsSettings;
        analyticsSettings.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9/mp/collect"));
        analyticsSettings.timeoutMs = 200;
        analytics = QCoro::waitFor(Analytics::create(QStringLiteral("bench"), db, analyticsSettings));
        RemoteConfig::Options remoteOptions;
        remoteOptions.url = QUrl(QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
        remoteOptions.packagedDir = dir + QStringLiteral("/none");
        remote = QCoro::waitFor(RemoteConfig::initialize(db, remoteOptions));
        QCoro::waitFor(db->put(QStringLiteral("settings"), QStringLiteral("selectedPrinter"), printer.toStdString()));
    }

    // The print controller over them, without polls of its own; waits (up to 30 s) until the
    // selected printer's print sizes are loaded.
    PrintController &startController()
    {
        PrintController::Options options;
        options.pollInterval = std::chrono::hours(1);
        controller = QCoro::waitFor(PrintController::create(analytics, QStringLiteral("bench"), remote, db, options));
        spinUntil([&] { return controller->printSizes.state() == ResourceState::ready; }, 30000);
        return *controller;
    }

    // Disposes of the controller and the analytics and closes the database.
    void close()
    {
        if (controller)
            controller->dispose();
        controller.reset();
        if (analytics)
            analytics->dispose();
        analytics.reset();
        if (db)
            QCoro::waitFor(db->close());
        db.reset();
    }

    ~BenchPrinting() { close(); }

    std::shared_ptr<db::Database> db;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<RemoteConfig> remote;
    std::unique_ptr<PrintController> controller;
};

} // namespace halvex::bench
