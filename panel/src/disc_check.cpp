#include "panel/src/disc.h"

namespace tarnvex::panel {

DiscRelease check_installer_discs() { return DiscNone{}; }

}  // namespace tarnvex::panel
