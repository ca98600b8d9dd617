#pragma once

// The real controllers behind the photo intake over one fresh database: printing through
// the private cupsd (when the test runs inside cupsd-fixture), events, the cloud account
// and the devices controller with discovery kept off the network.

#include "controllers/devices_controller.h"
#include "controllers/events_controller.h"
#include "controllers/pellora_api_controller.h"
#include "controllers/photo_controller.h"
#include "controllers/print_controller.h"
#include "print/print_fixture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

#include <memory>

namespace halvex::test {

inline const QString photoQueue = QStringLiteral("halvex_photo");

using Json = db::Json;

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool underCups()
{
    return !qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR");
}

inline QByteArray jpegOf(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(90, 140, 200));
    return imageBytes(image, "JPEG");
}

inline QString currentTestName()
{
    return QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

class PhotoRig
{
public:
    explicit PhotoRig(const QString &name, db::Json config = db::Json::object(), bool withPrinter = underCups())
    {
        credentials = std::make_shared<MemoryCredentialStore>();
        CredentialStore::setInstance(credentials);
        dataFolder = freshDir(QStringLiteral("data-") + name);
        db = await(db::Database::open(dataFolder + QStringLiteral("/.halvex.db")));
        remote = packagedConfig(db, QStringLiteral("config-") + name, config);
        if (withPrinter) {
            await(Printers::initialize(db));
            analytics = offlineAnalytics(db);
            PrintController::Options options;
            options.pollInterval = std::chrono::hours(1);
            options.handOffDelay = std::chrono::milliseconds(0);
            print = await(PrintController::create(analytics, QStringLiteral("1.0.0.1"), remote, db, options));
        }
        DevicesController::Options deviceOptions;
        deviceOptions.autoStart = false;
        deviceOptions.usbShimPath = dataFolder + QStringLiteral("/no-usb-shim.so");
        deviceOptions.listInterfaces = [] { return QList<SystemInterface>{}; };
        devices = await(DevicesController::create(db, deviceOptions));
    }

    // Signs in to the cloud at base (its address stored first) and builds the account.
    void signIn(const QString &base, const QString &email, const QString &password)
    {
        await(db->put(configStore, QStringLiteral("apiUrl"), base.toStdString()));
        api = await(PelloraApiController::create(db, QStringLiteral("device-uuid-1")));
        ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    }

    // Options without the timers (tests run the ticks themselves).
    static PhotoController::Options quiet()
    {
        PhotoController::Options options;
        options.startTimers = false;
        return options;
    }

    PhotoController &make(PhotoController::Options options = quiet())
    {
        options.dataFolder = dataFolder;
        events = await(EventsController::create(api.get(), db, dataFolder));
        photos = await(PhotoController::create(remote, api.get(), db, devices.get(), events.get(), print.get(), options));
        return *photos;
    }

    // Selects the queue and waits for its print sizes; clears what earlier tests captured.
    bool selectPrinter(const QString &queue = photoQueue)
    {
        if (!print)
            return false;
        for (const Printer &p : print->printers.get())
            if (p.name == queue)
                print->selectedPrinter.set(p);
        if (!print->selectedPrinter.get() || print->selectedPrinter.get()->name != queue)
            return false;
        waitForIdleQueue(queue);
        clearCaptured(queue);
        return waitUntil([&] { return print->printSizes.state() == ResourceState::ready; });
    }

    ~PhotoRig()
    {
        if (photos)
            photos->dispose();
        // Prints started by a poll finish before the print controller goes.
        waitUntil([] { return false; }, std::chrono::milliseconds(50));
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
        await(db->close());
    }

    [[nodiscard]] db::Value record(const QString &store, const QString &key) const
    {
        return await(db->get(store, key));
    }

    std::shared_ptr<MemoryCredentialStore> credentials;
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
