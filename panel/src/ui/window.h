// The panel's one window on each platform: title "Quenmark Helper", 638 × 595 px centred on the
// display, at least 560 × 420 px, drawing the Panel until it is closed or the panel quits.
#pragma once

#include <functional>

#include "panel/src/panel.h"

namespace tarnvex::panel {

struct WindowRun {
    // The window could not be opened.
    bool failed_to_open = false;
};

// Opens the window, creates the Panel as its root view (which starts the polling) and runs
// until the window closes or the panel asks to quit.
WindowRun run_main_window(Executor& executor, PanelEnv env);

}  // namespace tarnvex::panel
