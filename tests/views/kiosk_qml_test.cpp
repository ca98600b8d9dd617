// The guest kiosk driven as a guest and the operator use it (a Qt Quick Test over the
// tst_*.qml files of KIOSK_QML_FOLDER): the real print controller and database with stored
// photos, the private cupsd capturing what the kiosk prints.

#include "printing/print_fixture.h"
#include "shell/providers.h"
#include "support/station_controllers.h"
#include "platform/window_control.h"
#include "qml_setup.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

// What the QML tests ask of the world outside the view: the captured CUPS jobs and the
// queue's state.
class KioskTestHelper : public QObject
{
    Q_OBJECT
    // Where the screenshots go; empty unless HALVEX_SCREENSHOT_DIR asks for them.
    Q_PROPERTY(QString screenshotDir READ screenshotDir CONSTANT)
public:
    // Whether the display wake lock is held now.
    Q_PROPERTY(bool displayAwake MEMBER displayAwake)
public:
    bool displayAwake = false;
    [[nodiscard]] QString screenshotDir() const { return qEnvironmentVariable("HALVEX_SCREENSHOT_DIR"); }

    using QObject::QObject;

    // The jobs the queue captured: [{copies, title}].
    Q_INVOKABLE QVariantList capturedJobs(const QString &queue) const
    {
        QVariantList list;
        for (const CapturedJob &job : halvex::test::capturedJobs(queue))
            list.append(QVariantMap{{QStringLiteral("copies"), job.copies}, {QStringLiteral("title"), job.title},
                                    {QStringLiteral("bytes"), int(job.data().size())}});
        return list;
    }
    Q_INVOKABLE void clearCaptured(const QString &queue) const { halvex::test::clearCaptured(queue); }
    // Stores one more photo of the event, newer than all before it.
    Q_INVOKABLE void storePhoto() const
    {
        if (store)
            store();
    }
    // Removes the photos storePhoto stored.
    Q_INVOKABLE void removeStoredPhotos() const
    {
        if (unstore)
            unstore();
    }
    std::function<void()> store;
    std::function<void()> unstore;
    // Stops the queue from taking jobs (or lets it take them again).
    Q_INVOKABLE bool acceptJobs(const QString &queue, bool accept) const
    {
        return cupsTool(accept ? QStringLiteral("cupsaccept") : QStringLiteral("cupsreject"), {queue}) == 0;
    }
};

} // namespace

TEST(KioskFromQml, GuestAndOperatorFlows)
{
    CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
    StationControllers station(offlineStationOptions());
    station.openDatabase(QStringLiteral("kiosk"));
    station.startRemoteConfig(QStringLiteral("kiosk"), db::Json::object());
    station.startPrinting(QStringLiteral("2.4.1.57"));
    const auto &db = station.db;
    const auto &remote = station.remote;
    std::shared_ptr<PrintController> print = station.print;

    // Three stored photos of one event, the newest last; one record without a path.
    const QString photoDir = freshDir(QStringLiteral("kiosk-photos"));
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("photo-%1").arg(i);
        Photo photo = makePhoto(id, writePhotoFile(photoDir + QStringLiteral("/%1.png").arg(id), 1200, 1800), 1200, 1800);
        photo.timestamp = 1'700'000'000'000'000 + i * 1'000'000;
        await(db->put(QStringLiteral("photos"), id, photo.toMap()));
    }
    Photo pathless = makePhoto(QStringLiteral("pathless"), QString(), 100, 100);
    pathless.path.reset();
    pathless.timestamp = 1'800'000'000'000'000;
    await(db->put(QStringLiteral("photos"), QStringLiteral("pathless"), pathless.toMap()));

    {
        ProviderScope scope;
        scope.bindDatabase(db);
        scope.bindObject(QStringLiteral("printController"), print, [print] { print->dispose(); });
        scope.bindObject(QStringLiteral("remoteConfig"), remote);

        KioskTestHelper helper;
        int stored = 0;
        helper.store = [&] {
            const QString id = QStringLiteral("burst-%1").arg(stored);
            Photo photo = makePhoto(id, writePhotoFile(photoDir + QStringLiteral("/%1.png").arg(id), 600, 900), 600, 900);
            photo.timestamp = 1'700'100'000'000'000 + qint64(stored++) * 1'000'000;
            await(db->put(QStringLiteral("photos"), id, photo.toMap()));
        };
        helper.unstore = [&] {
            for (int i = 0; i < stored; ++i)
                await(db->remove(QStringLiteral("photos"), QStringLiteral("burst-%1").arg(i)));
            stored = 0;
        };
        WindowControl::setWakeLock([&helper](bool awake) { helper.displayAwake = awake; });
        Providers *providers = scope.providers();
        QmlSetup setup([providers, &helper](QQmlEngine *) {
            qmlRegisterSingletonInstance("HalvexTest", 1, 0, "TestProviders", providers);
            qmlRegisterSingletonInstance("HalvexTest", 1, 0, "KioskTest", &helper);
        });
        QByteArray program("ui_kiosk_qml_test");
        char *argv[] = {program.data(), nullptr};
        const int failures = quick_test_main_with_setup(1, argv, "kiosk_qml",
                                                        HALVEX_SOURCE_DIR "/tests/views/" KIOSK_QML_FOLDER, &setup);
        EXPECT_EQ(failures, 0);
        WindowControl::setWakeLock({});
    }
    station.dispose();
}

#include "kiosk_qml_test.moc"
