#pragma once
#include "app/run.h"

namespace zt::app {

// The graphical run: App, the tray, the signal watcher and the settings window, until the quit
// sequence (tray "Quit Zentrill", SIGINT or SIGTERM), which ends the program within a few seconds
// whatever runs. 0 on every quit; 1 when the window cannot be made (no usable display). With
// -background the window is not shown at start unless no tray host shows the tray.
int run_graphical(Services& services);

}  // namespace zt::app
