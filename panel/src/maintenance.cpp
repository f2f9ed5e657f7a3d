#include "panel/src/maintenance.h"

#include "panel/src/host_runner.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex::panel {

std::optional<std::string> stage_and_start(const std::optional<DiscVerified>& release) {
    if (release) {
        // Staging from a disc comes with the disc check; until then nothing is offered.
        return std::string("The disc does not contain a newer Helper.");
    }
    auto self = own_executable_path();
    if (!self) return io_error_text(self.error());
    std::string folder = parent_path(*self);
    if (folder.empty()) return std::string("Missing installation folder");
    return start_maintenance_script(folder, "Uninstall-tarnvex.cmd");
}

}  // namespace tarnvex::panel
