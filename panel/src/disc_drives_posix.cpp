#include "panel/src/disc.h"
#include "platform/system_info.h"

namespace tarnvex::panel {

// The stand-in of the optical drives: mounted optical disc file systems, in mount order.
std::vector<std::string> optical_roots() {
    std::vector<std::string> roots;
    for (const auto& m : read_mount_table())
        if (m.type == "iso9660" || m.type == "udf") roots.push_back(m.mount);
    return roots;
}

}  // namespace tarnvex::panel
