// The printer setup views as an operator uses them: a Qt Quick Test (printer_setup/tst_*.qml)
// drives the real configuration screen, margin dialog and pool card over the real print and
// pool controllers, a fresh database and the private cupsd's photo printers.

#include "printer_setup_fixture.h"
#include "qml_setup.h"
#include "shell/providers.h"

#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

TEST(PrinterSetupViews, QuickTests)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
        GTEST_SKIP() << "needs the cupsd fixture";
    PrinterSetupWorld world = PrinterSetupWorld::make(QStringLiteral("setup"));

    {
        ProviderScope scope;
        world.bindTo(scope);
        Fixture fixture(scope.providers(), world.db, world.print.get());
        QmlSetup setup([&fixture](QQmlEngine *) {
            qmlRegisterSingletonInstance("HalvexSetupTest", 1, 0, "Fixture", &fixture);
        });
        QByteArray program("ui_printer_setup_quicktest");
        char *argv[] = {program.data(), nullptr};
        const int failures = quick_test_main_with_setup(1, argv, "printer_setup",
                                                        HALVEX_SOURCE_DIR "/tests/views/printer_setup", &setup);
        EXPECT_EQ(failures, 0);
        scope.dispose();
    }
    world.close();
}
