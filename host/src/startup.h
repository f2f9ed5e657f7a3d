// Start at sign-in: a shortcut in the user's Startup folder (on Linux an XDG autostart entry)
// that runs the launcher with the agent option.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

Result<std::string> login_shortcut_path();
bool startup_enabled();
// "on" (clipboard agent), "video" (video agent) or "off".
Status set_startup(std::string_view word);
Status create_login_shortcut(const std::string& shortcut, const std::string& target, const std::string& mode);

// Platform parts.
Result<std::string> canonical_path(const std::string& path);
Status create_directories(const std::string& path);

}  // namespace tarnvex
