#pragma once

// The real controllers behind the photo intake over one fresh database: printing through
// the private cupsd (when the test runs inside cupsd-fixture), events, the cloud account
// and the devices controller with discovery kept off the network.

#include "printing/print_fixture.h"
#include "support/station_controllers.h"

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

class PhotoRig : public StationControllers
{
public:
    explicit PhotoRig(const QString &name, db::Json config = db::Json::object(), bool withPrinter = underCups())
    {
        credentials = std::make_shared<MemoryCredentialStore>();
        CredentialStore::setInstance(credentials);
        openDatabase(name);
        startRemoteConfig(name, config);
        if (withPrinter)
            startPrinting();
        options.devices.autoStart = false;
        options.devices.usbShimPath = dataFolder + QStringLiteral("/no-usb-shim.so");
        options.devices.listInterfaces = [] { return QList<SystemInterface>{}; };
        await(startDevices());
    }

    // Signs in to the cloud at base (its address stored first) and builds the account.
    void signIn(const QString &base, const QString &email, const QString &password)
    {
        options.cloudUrl = base;
        await(startCloudAccount(QStringLiteral("device-uuid-1")));
        ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    }

    // Options without the timers (tests run the ticks themselves).
    static PhotoController::Options quiet()
    {
        PhotoController::Options options;
        options.startTimers = false;
        return options;
    }

    PhotoController &make(PhotoController::Options photoOptions = quiet())
    {
        options.photos = std::move(photoOptions);
        await(startEvents());
        await(startPhotos());
        return *photos;
    }

    // Selects the queue and waits for its print sizes; clears what earlier tests captured.
    bool selectPrinter(const QString &queue = photoQueue)
    {
        if (!StationControllers::selectPrinter(queue))
            return false;
        waitForIdleQueue(queue);
        clearCaptured(queue);
        return true;
    }

    ~PhotoRig()
    {
        if (photos)
            photos->dispose();
        // Prints started by a poll finish before the print controller goes.
        waitUntil([] { return false; }, std::chrono::milliseconds(50));
        photos.reset();
        dispose();
    }

    [[nodiscard]] db::Value record(const QString &store, const QString &key) const
    {
        return await(db->get(store, key));
    }

    std::shared_ptr<MemoryCredentialStore> credentials;
};

} // namespace halvex::test
