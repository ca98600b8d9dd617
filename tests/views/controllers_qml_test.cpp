// The controllers as the views use them: a Qt Quick Test (qml/tst_*.qml) drives the real
// print controller and database over a private cupsd, through the provider scope's typed
// objects.

#include "printing/print_fixture.h"
#include "shell/providers.h"
#include "support/station_controllers.h"
#include "qml_setup.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>
#include <qcoro/qcorotimer.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

TEST(ControllersFromQml, PrintControllerAndDatabase)
{
    CredentialStore::setInstance(std::make_shared<MemoryCredentialStore>());
    StationControllers station(offlineStationOptions());
    station.openDatabase(QStringLiteral("qml"));
    station.startRemoteConfig(QStringLiteral("qml"), db::Json::object());
    station.startPrinting(QStringLiteral("2.4.1.57"));
    await(station.startPools());
    const auto &db = station.db;
    const auto &remote = station.remote;
    std::shared_ptr<PrintController> print = station.print;
    std::shared_ptr<PrintPoolController> pools = station.pools;

    {
        ProviderScope scope;
        scope.bindDatabase(db);
        scope.bindObject(QStringLiteral("printController"), print, [print] { print->dispose(); });
        scope.bindObject(QStringLiteral("printPoolController"), pools, [pools] { pools->dispose(); });
        scope.bindObject(QStringLiteral("remoteConfig"), remote);

        // The scope's providers reach the QML tests as the singleton HalvexTest.TestProviders.
        Providers *providers = scope.providers();
        QmlSetup setup([providers](QQmlEngine *) {
            qmlRegisterSingletonInstance("HalvexTest", 1, 0, "TestProviders", providers);
        });
        QByteArray program("ui_controllers_qml_test");
        char *argv[] = {program.data(), nullptr};
        const int failures = quick_test_main_with_setup(1, argv, "controllers_qml",
                                                        HALVEX_SOURCE_DIR "/tests/views/qml", &setup);
        EXPECT_EQ(failures, 0);
    }

    // What QML set reached the store.
    const db::Value stored = await(db->get(QStringLiteral("settings"), QStringLiteral("autoprint")));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, db::Json(false));
    station.dispose();
}
