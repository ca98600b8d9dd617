#include "generated_plugins.h"

#include "plugin_registry.h"

#include <functional>

namespace halvex::host {
namespace {

using RegistrationEntry = std::function<void(PluginRegistrar &)>;

struct PlatformPlugin {
    QString key;
    // Empty: the registrar is only requested.
    RegistrationEntry registerWith;
};

// On Linux App reaches each of these services in its own process, so their plug-ins have
// no channel to answer; they take their registrar so that the registry keeps the keys and
// the order App's platform layer is built against. What serves each role here:
void answersInProcess(PluginRegistrar &) {}

const std::vector<PlatformPlugin> &platformPlugins()
{
    static const std::vector<PlatformPlugin> plugins{
        // the web service's announcement: Avahi's client library
        {QStringLiteral("DnsSdAnnouncementPlugin"), answersInProcess},
        // the connectivity signal: the interface list, watched for changes
        {QStringLiteral("ConnectivityPlugin"), answersInProcess},
        // folder, open, save and video choosers: Qt Quick's dialogs
        {QStringLiteral("FileSelectorPlugin"), answersInProcess},
        // libmpv, linked with App; nothing is registered with this one
        {QStringLiteral("VideoLibrariesPlugin"), {}},
        // the kiosk's idle video: libmpv's render API inside App's view
        {QStringLiteral("VideoOutputPlugin"), answersInProcess},
        // the version and build number: the application's own version information
        {QStringLiteral("PackageInfoPlugin"), answersInProcess},
        // the documents and temporary folders: the XDG folders through QStandardPaths
        {QStringLiteral("StandardFoldersPlugin"), answersInProcess},
        // screen information: QScreen
        {QStringLiteral("ScreenInfoPlugin"), answersInProcess},
        // links, files and folders: the desktop's opener (xdg-open) through QDesktopServices
        {QStringLiteral("UrlLauncherPlugin"), answersInProcess},
        // system volume: App asks for nothing
        {QStringLiteral("SystemVolumePlugin"), answersInProcess},
        // the display wake lock: the session's screen-saver inhibitor on D-Bus
        {QStringLiteral("WakeLockPlugin"), answersInProcess},
        // full screen and closing: App's own window (QWindow)
        {QStringLiteral("WindowControlPlugin"), answersInProcess},
    };
    return plugins;
}

} // namespace

void registerGeneratedPlugins(PluginRegistry &registry)
{
    for (const PlatformPlugin &plugin : platformPlugins()) {
        PluginRegistrar &registrar = registry.registrarForPlugin(plugin.key);
        if (plugin.registerWith)
            plugin.registerWith(registrar);
    }
}

} // namespace halvex::host
