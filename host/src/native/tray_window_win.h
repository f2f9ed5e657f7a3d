// The tray window of this process, for the refresh posts of other threads (and for tests).
#pragma once

#include <windows.h>

namespace tarnvex {

// Posts the refresh message to the tray window when one exists; does nothing otherwise.
void post_tray_refresh();
// The tray window while the tray runs, null otherwise.
HWND tray_window();

}  // namespace tarnvex
