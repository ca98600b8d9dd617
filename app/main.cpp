#include "app_entry.h"

#include "platform/log.h"
#include "startup.h"
#include "startup/startup_steps.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QWindow>
#include <qcoro/qcorotask.h>

namespace halvex {

namespace {

struct Interface {
    std::unique_ptr<ProviderScope> scope;
    std::unique_ptr<QQmlApplicationEngine> engine;
};

// Shows the root view inside the provider scope. Errors the QML engine catches in the
// interface are written to crash logs (the handler is installed before anything loads).
void startInterface(Interface &ui, QGuiApplication &app, const WindowInstalled &windowInstalled)
{
    ui.engine = std::make_unique<QQmlApplicationEngine>();
    installCrashLogHandler(*ui.engine);
    ui.engine->addImportPath(QStringLiteral("qrc:/"));
    ui.engine->setInitialProperties({{QStringLiteral("providers"), QVariant::fromValue(ui.scope->providers())}});
    QObject::connect(ui.engine.get(), &QQmlApplicationEngine::objectCreationFailed, &app, [] {
        log::error(QStringLiteral("The interface could not be created"));
        QCoreApplication::exit(1);
    }, Qt::QueuedConnection);
    if (windowInstalled)
        QObject::connect(ui.engine.get(), &QQmlApplicationEngine::objectCreated, &app,
                         [windowInstalled](QObject *root, const QUrl &) {
                             if (auto *window = qobject_cast<QWindow *>(root))
                                 windowInstalled(*window);
                         });
    ui.engine->load(QUrl(QStringLiteral("qrc:/Halvex/screens/HalvexApp.qml")));
}

} // namespace

int runApplication(QGuiApplication &app, WindowInstalled windowInstalled)
{
    QGuiApplication::setApplicationName(QStringLiteral("Halvex"));
    QGuiApplication::setApplicationVersion(PackageInfo::current().versionText());
    QQuickStyle::setStyle(QStringLiteral("Material"));

    Interface ui;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            ui.scope = co_await startUp();
        } catch (const std::exception &e) {
            log::error(QStringLiteral("Start-up failed: %1").arg(QString::fromUtf8(e.what())));
            // Queued: a step that fails before the event loop runs would otherwise ask a loop
            // that has not started yet to end, and the process would stay up doing nothing.
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            co_return;
        }
        startInterface(ui, app, windowInstalled);
    };
    auto started = run();
    const int rc = app.exec();
    // The interface ends: the views go first, then the scope disposes the controllers.
    ui.engine.reset();
    if (ui.scope)
        ui.scope->dispose();
    ui.scope.reset();
    return rc;
}

} // namespace halvex
