#pragma once

class QGuiApplication;

namespace halvex {

// App's entry point for the host program: runs start-up, shows the interface and the
// event loop; answers the process exit code.
int runApplication(QGuiApplication &app);

} // namespace halvex
