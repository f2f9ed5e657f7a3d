/*
 * Picks one of two scripts: a release is staged into a folder whose Upgrade.cmd is started, while
 * no release means the uninstall script in the panel's own folder. Either way none means started,
 * and a text says why not.
 */
#include "panel/src/maintenance.h"

#include "panel/src/host_runner.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex::panel {

std::optional<std::string> stage_and_start(const std::optional<DiscVerified>& release) {
    if (release) {
        auto staged = stage_disc_update(*release, kPanelVersion);
        if (auto* text = std::get_if<std::string>(&staged)) return *text;
        auto& folder = std::get<StagedUpdate>(staged);
        auto failure = start_maintenance_script(folder.path(), "Upgrade.cmd");
        // The started script runs from the folder; on failure it goes again.
        if (!failure) folder.keep();
        return failure;
    }
    auto self = own_executable_path();
    if (!self) return io_error_text(self.error());
    std::string folder = parent_path(*self);
    // An empty parent is refused, since the script's path is built from this folder.
    if (folder.empty()) return std::string("Missing installation folder");
    return start_maintenance_script(folder, "Uninstall-tarnvex.cmd");
}

}  // namespace tarnvex::panel
