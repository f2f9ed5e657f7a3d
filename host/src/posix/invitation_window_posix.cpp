/*
 * There is no desktop here, so nothing is drawn or waited for: windows report false or Failed, and
 * no profile file is chosen.
 */
#include "host/src/invitation_runtime.h"

namespace tarnvex {

bool nearby_windows_available() { return false; }
bool show_invitation_window(void*, InvitationRuntime&, bool) { return false; }
ConnectOutcome show_connect_window(void*, const std::optional<Profile>&, std::optional<ConnectChoice>&) {
    return ConnectOutcome::Failed;
}
std::optional<std::string> choose_profile_file() { return std::nullopt; }

}  // namespace tarnvex
