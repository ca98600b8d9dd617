// Renders the printer setup views with seeded data to PNG files, one per scene and window
// size: scripts/printer-setup-screenshots runs it under Xvfb next to a private cupsd.
//
//   printer_setup_screenshots <output folder>

#include "printer_setup_fixture.h"
#include "shell/providers.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <cstdio>

using namespace halvex;
using namespace halvex::test;

namespace {

bool shoot(QQmlApplicationEngine &engine, const QString &scene, QSize size, const QString &file)
{
    engine.setInitialProperties({{QStringLiteral("scene"), scene},
                                 {QStringLiteral("width"), size.width()},
                                 {QStringLiteral("height"), size.height()}});
    engine.load(QUrl::fromLocalFile(QStringLiteral(HALVEX_SOURCE_DIR "/tests/views/screenshots/PrinterSetupShots.qml")));
    if (engine.rootObjects().isEmpty())
        return false;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().last());
    const bool ready = waitUntil([&] { return window->property("ready").toBool(); }, std::chrono::seconds(15));
    const QImage image = window->grabWindow();
    const bool saved = image.save(file);
    std::fprintf(stderr, "%s %s (%dx%d)%s\n", saved ? "wrote" : "FAILED", qPrintable(file), image.width(),
                 image.height(), ready ? "" : " before it settled");
    window->close();
    for (QObject *root : engine.rootObjects())
        root->deleteLater();
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    return saved;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *d : {"home/Documents", "cache", "runtime", "tmp"})
        QDir().mkpath(home.path() + QLatin1Char('/') + QLatin1String(d));
    qputenv("HOME", (home.path() + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toUtf8());
    qputenv("TMPDIR", (home.path() + QStringLiteral("/tmp")).toUtf8());
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                        QFileDevice::ExeOwner);

    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(out);

    PrinterSetupWorld world = PrinterSetupWorld::make(QStringLiteral("shots"));
    // Seeded: adjusted and switched-off sizes, two pools with live queue states.
    await(world.db->put(printerOptionsStore, QStringLiteral("halvex_photo/w288h432/normal"),
                        {{"Finish", "Matte"}, {"page-top", "3.00"}, {"page-bottom", "3.00"}}));
    await(world.db->put(printerDisabledSizesStore, QStringLiteral("halvex_photo"), {"5x7/strip"}));
    await(world.pools->createPoolAsync(QStringLiteral("Main Event"),
                                       {QStringLiteral("halvex_photo"), QStringLiteral("halvex_hires")},
                                       {QStringLiteral("4x6"), QStringLiteral("4x6 strip")}, true));
    await(world.pools->createPoolAsync(QStringLiteral("Large prints"), {QStringLiteral("halvex_hires")},
                                       {QStringLiteral("6x8"), QStringLiteral("8x10"), QStringLiteral("5x7"),
                                        QStringLiteral("7x5")},
                                       false));
    world.pools->setPoolModeEnabled(true);
    await(world.print->refreshAsync());

    int failures = 0;
    {
        ProviderScope scope;
        world.bindTo(scope);
        Fixture fixture(scope.providers(), world.db, world.print.get());
        qmlRegisterSingletonInstance("HalvexSetupTest", 1, 0, "Fixture", &fixture);
        // Jobs waiting on one queue, so that the pool card shows a queue.
        for (int i = 0; i < 3; ++i)
            fixture.holdJob(QStringLiteral("halvex_photo"));
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        const QStringList scenes = {QStringLiteral("config"),          QStringLiteral("margin-zero"), QStringLiteral("margin-portrait"),
                                    QStringLiteral("margin-landscape"), QStringLiteral("margin-strip"),
                                    QStringLiteral("margin-overflow"),  QStringLiteral("margin-fallback"),
                                    QStringLiteral("pools"),            QStringLiteral("pool-dialog")};
        for (const QString &scene : scenes) {
            for (const QSize size : {QSize(1024, 600), QSize(1280, 800), QSize(1920, 1080), QSize(800, 600)}) {
                const QString file = QStringLiteral("%1/%2-%3x%4.png").arg(out, scene).arg(size.width()).arg(size.height());
                if (!shoot(engine, scene, size, file))
                    ++failures;
            }
        }
        fixture.cancelAll(QStringLiteral("halvex_photo"));
        scope.dispose();
    }
    world.close();
    return failures == 0 ? 0 : 1;
}
