#include "host/src/manager.h"

namespace tarnvex {

// The Linux build has no desktop windows.
Status run_manager() { return fail("The manager window exists only on Windows"); }

}  // namespace tarnvex
