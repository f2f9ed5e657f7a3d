// What happens on an authenticated Nearby stream before the media loop: the viewer's request,
// the user's decision (or a preapproval), remembering the viewer, the helper children and the
// grant sent back.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/nearby_events.h"
#include "common/nearby_media.h"
#include "common/nearby_tls.h"
#include "platform/error.h"

namespace tarnvex {

// The session record of the running invitation, as the session changes it.
class SessionRecorder {
public:
    virtual ~SessionRecorder();
    virtual Status set_state(std::string_view state) = 0;
    // Stores the secret as the remembered viewer, replacing any earlier one; its viewer id.
    virtual Result<std::string> save_viewer(std::span<const std::uint8_t> secret) = 0;
    // Kept in the record and written with the next state.
    virtual void set_fingerprint(const std::string& viewer_id) = 0;
    // The permissions text and the Live phase Connected, written with the next state.
    virtual void set_connected(const std::string& permissions) = 0;
};

struct SessionLimits {
    SessionLimits();
    std::chrono::steady_clock::duration request;   // 8 s for the request byte
    std::chrono::steady_clock::duration approval;  // 45 s for the user's answer
    std::chrono::steady_clock::duration confirm;   // 60 s for the viewer's 'S'
};

// The inputs of one session; kept alive by the caller until the session has ended.
struct SessionStart {
    SessionStart();
    NearbyEventChannel* events;
    SessionRecorder* recorder;
    asio::ip::address_v4 peer;  // 0.0.0.0 when the viewer has no address
    bool remembered;
    std::optional<bool> preapproval;  // present: preapproved; the value says whether with control
    std::optional<Access> preset;     // the most a relayed viewer may be given
    SessionLimits limits;
    MediaContext media;
};

inline constexpr std::string_view kDeclinedText = "Request declined.";
inline constexpr std::string_view kApprovalTimedOutText = "Approval timed out.";
inline constexpr std::string_view kViewerDisconnectedText = "Viewer disconnected.";
inline constexpr std::string_view kNeedsSavedViewerText = "Requires a saved viewer with Nearby v3";

// The request as it reaches the decision: remember dropped for the remembered viewer, and
// everything limited by a preset.
Access effective_request(const Access& requested, bool remembered, const std::optional<Access>& preset);
// The user's answer limited to the effective request; adaptive is never asked about.
Access limit_grant(const Access& answer, const Access& request);
// "Video", then "Control", "Clipboard", "Files" as granted, joined with ", ".
std::string permissions_text(const Access& grant);

// Runs the session to its end; success when the media loop ended without error.
asio::awaitable<Status> serve_nearby_session(NearbyStream& stream, const SessionStart& start);

}  // namespace tarnvex
