// QuenmarkPanel: the status panel. No arguments; one window until it is closed.
#include "panel/src/host_runner.h"
#include "panel/src/panel.h"
#include "panel/src/ui/window.h"

namespace tarnvex::panel {

int panel_main() {
    Executor executor;
    WindowRun run = run_main_window(executor, default_env());
    if (run.failed_to_open) {
        // Without a window the host's own manager takes over; a failure there is not shown.
        start_host_detached(host_beside_panel, {"--manage"});
    }
    return 0;
}

}  // namespace tarnvex::panel

#ifdef _WIN32
int wmain() { return tarnvex::panel::panel_main(); }
#else
int main() { return tarnvex::panel::panel_main(); }
#endif
