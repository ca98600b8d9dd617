#pragma once

namespace halvex::host {

class PluginRegistry;

// Registers the platform plug-ins App reaches on the registry, in their fixed order, each
// under its own key.
void registerGeneratedPlugins(PluginRegistry &registry);

} // namespace halvex::host
