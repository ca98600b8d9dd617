// Renders every screen and dialog of the desktop shell to PNG files, at 1280x800 and at
// 800x600, for people to look at. Run it under Xvfb with the xcb platform and inside the
// cupsd fixture (scripts/screenshots does both); the pictures land in build/screenshots.
#include "test_env.h"
#include "ui_station.h"

#include <QGuiApplication>
#include <QQuickStyle>

#include <cstdlib>

using namespace halvex;
using namespace halvex::test;

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    UiStationOptions options;
    options.remoteConfig = R"({"currentAppVersion": "1.1.0.7", "updateUrl": "https://updates.example.com/halvex"})";
    int failures = 0;
    {
        UiStation station(QStringLiteral("shots"), options);
        // The scene file: the one named on the command line, or every view.
        const QString scenes = argc > 1 ? QString::fromLocal8Bit(argv[1]) : sourcePath(QStringLiteral("tests/views/flows/shots.qml"));
        failures += station.runQuickTest(scenes);
    }
    return failures;
}
