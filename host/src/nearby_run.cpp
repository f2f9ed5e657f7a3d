/*
 * Connects the invitation task to the event channel, the session procedure and the session files.
 * The server opens the files, runs the host beside the disconnect watcher and then ends the
 * session. The host turns offers and relay messages into events and, once a viewer is
 * authenticated, starts the session with a recorder that changes the guard's record.
 */
#include "host/src/nearby_run.h"

#include "host/src/nearby_store.h"
#include "host/src/state_dir.h"

namespace tarnvex {

Status GuardRecorder::set_state(std::string_view state) { return set_session_state(guard_, state); }

// Saving comes first, so a failed save returns before an id exists. The id is computed from the
// text form of the secret, not from its raw bytes.
Result<std::string> GuardRecorder::save_viewer(std::span<const std::uint8_t> secret) {
    TX_TRY(save_remembered_viewer(secret, target_));
    SecretString text = secret_text(secret);
    return viewer_id(text.view());
}

void GuardRecorder::set_fingerprint(const std::string& viewer_id) { guard_.session().fingerprint = viewer_id; }

void GuardRecorder::set_connected(const std::string& permissions) {
    guard_.session().permissions = permissions;
    guard_.session().network.phase = Phase::Connected;
}

asio::awaitable<Status> run_nearby_host(const InvitationKind& kind, NearbyEventChannel& events, SessionGuard& guard,
                                        bool standard_tls, const NearbyHostOptions& options) {
    InvitationHooks hooks;
    hooks.offer = [&events](const InvitationOffer& o) -> asio::awaitable<Status> {
        nearby_event::Invitation e;
        e.instance = o.instance;
        e.address = asio::ip::address_v4(o.address.value());
        e.port = o.port;
        if (o.code) e.code = o.code->str();
        co_return co_await send_nearby_event(events, NearbyEvent(std::move(e)));
    };
    hooks.relay_status = [&events](const std::string& text) -> asio::awaitable<Status> {
        co_return co_await send_nearby_event(events, NearbyEvent(nearby_event::RelayStatus{text}));
    };
    hooks.session = [&](MetViewer& met) -> asio::awaitable<Status> {
        // recorder and start live in this coroutine's frame, so the pointers stay valid until the
        // session procedure has returned.
        GuardRecorder recorder(guard, options.credential_target);
        SessionStart start;
        start.events = &events;
        start.recorder = &recorder;
        start.peer = asio::ip::address_v4(met.peer.value());
        start.remembered = is_remembered(kind);
        if (auto* listen = std::get_if<ListenInvitation>(&kind)) start.preapproval = listen->preapproval;
        if (met.preset) {
            auto preset = parse_access(*met.preset);
            // A preset that does not parse ends the session step before the viewer is served.
            if (!preset) co_return std::unexpected(std::move(preset.error()));
            start.preset = *preset;
        }
        co_return co_await serve_nearby_session(met.stream, start);
    };
    co_return co_await run_invitation(kind, guard, standard_tls, hooks, options);
}

asio::awaitable<Status> run_nearby_server(const InvitationKind& kind, NearbyEventChannel& events, bool standard_tls,
                                          const NearbyHostOptions& options) {
    auto dir = open_state_dir();
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    auto guard = open_session(*dir, is_preapproved(kind));
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    SessionPaths paths = session_paths(*guard);
    // An asio awaitable does not start until it is awaited, so the host first runs inside the
    // watcher call below. It refers to *guard, which therefore has to outlive it.
    auto host = run_nearby_host(kind, events, *guard, standard_tls, options);
    auto r = co_await run_nearby_with_disconnect(std::move(paths.disconnect_file), std::move(paths.id), std::move(host));
    end_session(*guard);
    co_return r;
}

}  // namespace tarnvex
