#pragma once

// The real controllers of a station over one fresh database, as the tests that build a
// station share them (the web tests' Station, the photo tests' PhotoRig): the print controller
// without polls of its own and with the hand-off to CUPS at once (it talks to the private
// cupsd of tests/support/cupsd-fixture when the test runs under it), and the order in which
// they are disposed of, each before what it uses.

#include "sources/devices_controller.h"
#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_controller.h"
#include "printing/print_controller.h"
#include "printing/print_fixture.h"

#include <memory>

namespace halvex::test {

struct StationControllers {
    // A fresh data folder "data-<name>" with the database in it.
    void openDatabase(const QString &name)
    {
        dataFolder = freshDir(QStringLiteral("data-") + name);
        db = await(db::Database::open(dataFolder + QStringLiteral("/.halvex.db")));
    }

    // The printer back-end over the database, analytics that stay offline and the print
    // controller (remote must be there already).
    void startPrinting()
    {
        await(Printers::initialize(db));
        analytics = offlineAnalytics(db);
        PrintController::Options options;
        options.pollInterval = std::chrono::hours(1);
        options.handOffDelay = std::chrono::milliseconds(0);
        print = await(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, options));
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

    // Disposes of what was made and closes the database.
    void dispose()
    {
        if (photos)
            photos->dispose();
        photos.reset();
        if (events)
            events->dispose();
        events.reset();
        if (devices)
            devices->dispose();
        devices.reset();
        if (api)
            api->dispose();
        api.reset();
        if (print)
            print->dispose();
        print.reset();
        if (analytics)
            analytics->dispose();
        if (db)
            await(db->close());
    }

    QString dataFolder;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<RemoteConfig> remote;
    std::shared_ptr<Analytics> analytics;
    std::unique_ptr<PrintController> print;
    std::unique_ptr<DevicesController> devices;
    std::unique_ptr<PelloraApiController> api;
    std::unique_ptr<EventsController> events;
    std::unique_ptr<PhotoController> photos;
};

} // namespace halvex::test
