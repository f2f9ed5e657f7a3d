// A Nearby invitation with its session: the invitation task reporting through the event channel
// and handing the authenticated viewer to the session procedure, and the server task that owns
// the session files around it.
#pragma once

#include "common/nearby_events.h"
#include "common/nearby_session_start.h"
#include "host/src/nearby_host.h"

namespace tarnvex {

// The session record kept by the guard, as the session procedure changes it.
class GuardRecorder : public SessionRecorder {
public:
    GuardRecorder(SessionGuard& guard, std::string credential_target)
        : guard_(guard), target_(std::move(credential_target)) {}
    Status set_state(std::string_view state) override;
    Result<std::string> save_viewer(std::span<const std::uint8_t> secret) override;
    void set_fingerprint(const std::string& viewer_id) override;
    void set_connected(const std::string& permissions) override;

private:
    SessionGuard& guard_;
    std::string target_;
};

// The references must outlive the task.
asio::awaitable<Status> run_nearby_host(const InvitationKind& kind, NearbyEventChannel& events, SessionGuard& guard,
                                        bool standard_tls, const NearbyHostOptions& options);

// Opens the session files in the state folder, runs the host beside the disconnect watcher and
// ends the session, whatever the outcome (also when the task is dropped).
asio::awaitable<Status> run_nearby_server(const InvitationKind& kind, NearbyEventChannel& events, bool standard_tls,
                                          const NearbyHostOptions& options);

}  // namespace tarnvex
