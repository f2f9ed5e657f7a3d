// The Nearby windows' logic that is not drawing: the words of --nearby-window, the questions
// before an invitation, the texts the invitation window shows and the approval questions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/lan.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::string_view kInvalidInvitation = "Invalid invitation";

enum class NearbyWindowWord { Code, Saved, Allow, Forget, Viewer, Drosk };

// The words after --nearby-window: none or one of the six exact words.
Result<NearbyWindowWord> parse_nearby_window_words(const std::vector<std::string>& words);

// A yes-or-no question, caption "Quenmark Nearby", No the default; true only for Yes. `owner`
// is the window that owns the box (none: no owner). Linux has no desktop: the question goes to
// standard error and the answer is No.
bool confirm_nearby(void* owner, std::string_view text);

using Ask = std::function<bool(std::string_view)>;

// Asks about each address in turn; the first Yes wins.
std::optional<LanAddress> choose_lan_address(const std::vector<LanAddress>& lans, const Ask& ask);

// The preapproval of `allow`: none when declined, otherwise whether control is included.
std::optional<bool> ask_preapproval(bool input_allowed, const Ask& ask);

// The five permissions of a Nearby session, in their wire order.
struct ApprovalFlags {
    bool control = false, remember = false, clipboard = false, files = false, adaptive = false;
    bool operator==(const ApprovalFlags&) const = default;
};

// The permission flags read when the view question was answered Yes.
struct ApprovalPermissions {
    bool copy = false, paste = false, files = false, input = false;
};

// The approval questions for a viewer at `viewer` asking for `requested`: none when the view
// question is declined, otherwise what to grant. `permissions` is read after the first Yes.
std::optional<ApprovalFlags> ask_approval(std::string_view viewer, const ApprovalFlags& requested,
                                          const std::function<ApprovalPermissions()>& permissions, const Ask& ask);

// Lines 201 to 204 of the invitation window; none leaves a line unchanged.
struct InvitationLines {
    std::optional<std::string> status, code, advice, network, button;
};

InvitationLines connect_road_lines();
InvitationLines invitation_lines(std::string_view instance, std::string_view address,
                                 const std::optional<std::string>& code, bool preapproved);
InvitationLines relay_status_lines(std::string_view text);
InvitationLines question_lines();
InvitationLines connected_lines(std::string_view viewer, bool control);
InvitationLines closed_lines(std::string_view final_text);

// What the connect window checks: for a relay profile its address and name, for the direct road
// the window's texts.
inline constexpr std::string_view kRelayConnectIntro =
    "In Quenmark, open Nearby > Vorn Drosk. Select the matching viewer profile and enter its code here.";
inline constexpr std::string_view kRelayConnectLabel = "Vorn Drosk server and device";
std::string relay_profile_line(std::string_view address, std::string_view name);

// A listening invitation as the questions chose it.
struct LanInvitation {
    LanAddress lan;
    bool remembered = false;
    // Present: preapproved, the value saying whether control is included.
    std::optional<bool> preapproval;
};

// The --nearby-window command; every error is shown with show_error and the command is handled.
void nearby_window_command(const std::vector<std::string>& words);

}  // namespace tarnvex
