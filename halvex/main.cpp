// The host program: keeps Halvex to one instance, registers the platform plug-ins and the
// host-name plug-in, starts App in the main window and ends when the last window closes,
// or on SIGINT/SIGTERM (cleanly, so the services withdraw their announcements).
#include "shell/app_entry.h"
#include "generated_plugins.h"
#include "main_window.h"
#include "mdns_hostname_plugin.h"
#include "plugin_registry.h"
#include "single_instance.h"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// Turns SIGINT and SIGTERM into a normal quit of the event loop.
void quitOnSignals(QGuiApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    using namespace halvex::host;

    halvex::prepareProcess();
    QGuiApplication app(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(true);
    // The desktop's name for the program (its window class and application id).
    QGuiApplication::setDesktopFileName(SingleInstance::defaultIdentity);

    // Before anything of App runs, so a second start never opens the database.
    SingleInstance instance;
    if (!instance.claim())
        return 0;
    quitOnSignals(app);

    MainWindow mainWindow;
    QObject::connect(&instance, &SingleInstance::activationRequested, &mainWindow, &MainWindow::activate);

    // Registered before App's entry point runs, so its first channel call finds them.
    PluginRegistry registry;
    registerGeneratedPlugins(registry);
    MDNSHostnamePlugin::registerWith(registry.registrarForPlugin(QStringLiteral("MDNSHostnamePlugin")));

    return halvex::runApplication(app, [&](QWindow &window) { mainWindow.install(window); });
}
