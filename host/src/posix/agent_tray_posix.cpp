// There is no notification area on Linux: the headless loop stands in for the tray.
#include "host/src/native/tray.h"

namespace tarnvex {

Status run_agent_tray(bool) { return run_headless_agent_loop(); }

}  // namespace tarnvex
