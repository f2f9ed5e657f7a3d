// Until the tray window exists, the agent runs the headless loop on Windows too.
#include "host/src/native/tray.h"

namespace tarnvex {

Status run_agent_tray(bool) { return run_headless_agent_loop(); }

}  // namespace tarnvex
