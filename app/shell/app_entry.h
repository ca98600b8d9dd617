#pragma once

#include "platform/process_setup.h"

#include <functional>

class QGuiApplication;
class QWindow;

namespace halvex {

// Called once App's root view stands in its window, before the first frame is drawn: the
// host program sets the window up there (its size and place, raising it later).
using WindowInstalled = std::function<void(QWindow &window)>;

// App's entry point for the host program: runs start-up, shows the interface and the
// event loop; answers the process exit code.
int runApplication(QGuiApplication &app, WindowInstalled windowInstalled = {});

} // namespace halvex
