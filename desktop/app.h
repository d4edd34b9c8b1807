// The desktop app as a whole: the bridge, the window shell with the page and
// the tray, and the background tasks (state refresh, update check, first run).
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/bridge.h"

namespace tv::desktop {

struct AppOptions {
  bool background = false;  // start with the window hidden
  BridgeOptions bridge;
  Duration refreshEvery = std::chrono::seconds(2);
  Duration updateFirst = std::chrono::seconds(20);
  Duration updateEvery = std::chrono::hours(6);
  Duration firstRunAfter = std::chrono::seconds(3);
};

// The options of a start with these arguments (those after the program's
// name): "--background" anywhere hides the window; nothing else is looked at.
AppOptions appOptions(const std::vector<std::string>& args);

// Runs the app until "Quit Tarvenhold": the process's exit code. A failure to
// run is written to the standard error and gives 1. Work still running on
// other threads (a page call waiting for an administrator) is not waited for:
// the caller ends the process at once.
int runApp(AppOptions opts);

}  // namespace tv::desktop
