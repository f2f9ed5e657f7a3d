// The maintenance scripts the panel starts: the disc's upgrade script from a staging folder, or
// the uninstall script beside the panel.
#pragma once

#include <optional>
#include <string>

#include "panel/src/disc.h"
#include "platform/error.h"

namespace tarnvex::panel {

// Starts `script` in `folder` through the command interpreter with "from-panel", in a console of
// its own, not waited for. None when it started, else the text to show.
std::optional<std::string> start_maintenance_script(const std::string& folder, const std::string& script);

// Stages the release (when given) and starts its upgrade script, or starts the uninstall script
// beside the panel. None when the script started.
std::optional<std::string> stage_and_start(const std::optional<DiscVerified>& release);

}  // namespace tarnvex::panel
