#include "shell/app_entry.h"

#include "platform/log.h"
#include "shell/startup.h"
#include "shell/startup_steps.h"
#include "shell/root_view_loader.h"
#include "widgets/common/view_items.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QWindow>
#include <qcoro/qcorotask.h>

#include <dlfcn.h>

namespace halvex {

namespace {

struct Interface {
    std::unique_ptr<ProviderScope> scope;
    std::unique_ptr<QQmlApplicationEngine> engine;
    std::unique_ptr<RootViewLoader> rootView;
};

// Shows the root view inside the provider scope. Errors the QML engine catches in the
// interface are written to crash logs (the handler is installed before anything loads).
// The view is loaded off the event loop, so the services started before it keep answering.
// Opens the library of the views' Qt Quick items (their types register as it loads) and
// prepares it; false, with the reason logged, when it can't be.
bool openViewItems()
{
    // Opened from App, so App's own run path finds it beside App.
    void *library = ::dlopen(HALVEX_VIEW_ITEMS_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        log::error(QStringLiteral("The interface could not be created: %1").arg(QString::fromLocal8Bit(::dlerror())));
        return false;
    }
    auto *prepare = reinterpret_cast<void (*)()>(::dlsym(library, HALVEX_VIEW_ITEMS_ENTRY));
    if (!prepare) {
        log::error(QStringLiteral("The interface could not be created: %1").arg(QString::fromLocal8Bit(::dlerror())));
        return false;
    }
    prepare();
    return true;
}

void startInterface(Interface &ui, QGuiApplication &app, const WindowInstalled &windowInstalled)
{
    if (!openViewItems()) {
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
        return;
    }
    ui.engine = std::make_unique<QQmlApplicationEngine>();
    installCrashLogHandler(*ui.engine);
    ui.engine->addImportPath(QStringLiteral("qrc:/"));
    ui.rootView = std::make_unique<RootViewLoader>(*ui.engine);
    QQmlEngine *engine = ui.engine.get();
    QObject::connect(ui.rootView.get(), &RootViewLoader::failed, &app, [engine](const QList<QQmlError> &errors) {
        // The engine's own report of what failed, as a synchronous load makes it.
        Q_EMIT engine->warnings(errors);
        log::error(QStringLiteral("The interface could not be created"));
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    });
    if (windowInstalled)
        QObject::connect(ui.rootView.get(), &RootViewLoader::created, &app, [windowInstalled](QObject *root) {
            if (auto *window = qobject_cast<QWindow *>(root))
                windowInstalled(*window);
        });
    ui.rootView->load(QUrl(QStringLiteral("qrc:/Halvex/screens/HalvexApp.qml")),
                      {{QStringLiteral("providers"), QVariant::fromValue(ui.scope->providers())}});
}

// The desktop interface is for a screen: on Qt's offscreen platform (a station without a
// display) nobody can see it, so it is neither built nor woken, unless HALVEX_INTERFACE=1
// asks for it (tests that drive the views of the real program).
bool interfaceWanted()
{
    if (qEnvironmentVariableIntValue("HALVEX_INTERFACE") == 1)
        return true;
    return QGuiApplication::platformName() != QLatin1String("offscreen");
}

} // namespace

int runApplication(QGuiApplication &app, WindowInstalled windowInstalled)
{
    QGuiApplication::setApplicationName(QStringLiteral("Halvex"));
    QGuiApplication::setApplicationVersion(PackageInfo::current().versionText());

    Interface ui;
    const bool withInterface = interfaceWanted();
    auto run = [&]() -> QCoro::Task<void> {
        try {
            ui.scope = co_await startUp(withInterface);
        } catch (const std::exception &e) {
            log::error(QStringLiteral("Start-up failed: %1").arg(QString::fromUtf8(e.what())));
            // Queued: a step that fails before the event loop runs would otherwise ask a loop
            // that has not started yet to end, and the process would stay up doing nothing.
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            co_return;
        }
        if (withInterface)
            startInterface(ui, app, windowInstalled);
        else
            log::info(QStringLiteral("[ui] No display: running headless, without the interface"));
    };
    auto started = run();
    const int rc = app.exec();
    // The interface ends: the views go first, then the scope disposes the controllers.
    if (ui.rootView)
        ui.rootView->destroyRoot();
    ui.rootView.reset();
    ui.engine.reset();
    if (ui.scope)
        ui.scope->dispose();
    ui.scope.reset();
    return rc;
}

} // namespace halvex
