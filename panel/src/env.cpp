/*
 * Wires the message box, the network check and the maintenance start into a PanelEnv; redraw and
 * quit stay empty, which Panel tolerates.
 */
#include "panel/src/confirm.h"
#include "panel/src/maintenance.h"
#include "panel/src/panel.h"

namespace tarnvex::panel {

PanelEnv default_env() {
    PanelEnv env;
    env.confirm = [](const std::string& q) { return confirm_box(q, kCaption); };
    env.network_health = [](const Live& live) { return build_network_health(live); };
    env.start_maintenance = stage_and_start;
    return env;
}

}  // namespace tarnvex::panel
