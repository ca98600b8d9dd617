#pragma once

// The real controllers of a station over one fresh database, as the tests that build a
// station share them (the web tests' Station, the photo tests' PhotoRig, the printer setup
// world, the views' QML tests): built by the product's station builder, with analytics and
// the remote configuration that never reach the network and the print controller without
// polls of its own (it talks to the private cupsd of tests/support/cupsd-fixture when the
// test runs under it).

#include "printing/print_fixture.h"
#include "shell/station_builder.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"

#include <memory>

namespace halvex::test {

// The test rigs' defaults: nothing reaches a real service, the print controller polls once an hour.
inline StationBuilder::Options offlineStationOptions()
{
    StationBuilder::Options options;
    options.analytics = offlineAnalyticsSettings();
    options.print.pollInterval = std::chrono::hours(1);
    return options;
}

// ... and hands every job to CUPS at once.
inline StationBuilder::Options quietStationOptions()
{
    StationBuilder::Options options = offlineStationOptions();
    options.print.handOffDelay = std::chrono::milliseconds(0);
    return options;
}

struct StationControllers : StationBuilder {
    explicit StationControllers(StationBuilder::Options options = quietStationOptions())
        : StationBuilder(std::move(options))
    {
    }

    // A fresh data folder "data-<name>" with the database in it.
    void openDatabase(const QString &name)
    {
        openDatabaseIn(freshDir(QStringLiteral("data-") + name));
    }

    // The database in that data folder.
    void openDatabaseIn(const QString &folder)
    {
        options.dataFolder = folder;
        await(StationBuilder::openDatabase());
    }

    // A remote configuration read from a fresh packaged folder "config-<name>" holding `values`.
    void startRemoteConfig(const QString &name, const db::Json &values)
    {
        options.remoteConfig = packagedConfigOptions(QStringLiteral("config-") + name, values);
        await(StationBuilder::startRemoteConfig());
    }

    // The printer back-end over the database, analytics that stay offline and the print
    // controller (remote must be there already).
    void startPrinting(const QString &appVersion = QStringLiteral("1.0.0.1"))
    {
        await(startPrinterBackEnd());
        await(startAnalytics(QStringLiteral("test-client")));
        await(StationBuilder::startPrinting(appVersion));
    }

    // Selects the printer of that name (it must be listed) and waits for its print sizes.
    bool selectPrinter(const QString &name)
    {
        if (!print)
            return false;
        for (const Printer &p : print->printers.get())
            if (p.name == name)
                print->selectedPrinter.set(p);
        if (!print->selectedPrinter.get() || print->selectedPrinter.get()->name != name)
            return false;
        return waitUntil([&] { return print->printSizes.state() == ResourceState::ready; });
    }

    // Stops the web server, disposes of what was made and closes the database.
    void dispose() { await(close()); }
};

} // namespace halvex::test
