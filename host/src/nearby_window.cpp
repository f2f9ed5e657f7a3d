/*
 * Turns the command's words into either the removal of the saved viewer or an invitation run
 * behind a window. nearby_window_flow parses the words and puts its questions through an Ask
 * callback, then gives a LanInvitation or a ConnectChoice to run_invitation, which starts the
 * session, shows the window and closes the runtime in that order. A declined question or a
 * cancelled dialog ends the flow as a success, while failures travel back as a Status for
 * nearby_window_command to show. The functions that build window lines return partial updates, in
 * which an unset field leaves the window's line as it was.
 */
#include "host/src/nearby_window.h"

#include "host/src/nearby_run.h"

#include "host/src/invitation_runtime.h"
#include "host/src/manager.h"
#include "host/src/state_dir.h"
#include "host/src/nearby_store.h"

namespace tarnvex {

// Matching is exact in case, spacing and count: no words mean Code, and two words or an unknown
// one fall through to the single failure at the end.
Result<NearbyWindowWord> parse_nearby_window_words(const std::vector<std::string>& words) {
    if (words.empty()) return NearbyWindowWord::Code;
    if (words.size() == 1) {
        const std::string& w = words[0];
        if (w == "saved") return NearbyWindowWord::Saved;
        if (w == "allow") return NearbyWindowWord::Allow;
        if (w == "forget") return NearbyWindowWord::Forget;
        if (w == "viewer") return NearbyWindowWord::Viewer;
        if (w == "drosk") return NearbyWindowWord::Drosk;
    }
    return fail(std::string(kInvalidInvitation));
}

std::optional<LanAddress> choose_lan_address(const std::vector<LanAddress>& lans, const Ask& ask) {
    for (const LanAddress& lan : lans)
        if (ask("Use local address " + ipv4_text(lan.address) + " for this invitation?")) return lan;
    return std::nullopt;
}

// The result has three states: none when declined, false for viewing only, true for viewing with
// control. Callers must test for presence, because false is still a preapproval.
std::optional<bool> ask_preapproval(bool input_allowed, const Ask& ask) {
    if (!ask("Allow one connection from your remembered viewer in the next hour without a further prompt? They will "
             "see the entire screen. Clipboard and files stay off."))
        return std::nullopt;
    // With input switched off the second question is never put, and the result is false.
    return input_allowed && ask("Also allow keyboard and mouse control for this one connection?");
}

std::optional<ApprovalFlags> ask_approval(std::string_view viewer, const ApprovalFlags& requested,
                                          const std::function<ApprovalPermissions()>& permissions, const Ask& ask) {
    if (!ask("Allow the viewer at " + std::string(viewer) +
             " to see your entire desktop, including notifications, for this session?"))
        return std::nullopt;
    // Read only after the Yes, so the flags are those of the moment of the answer, however long
    // the question stood open.
    const ApprovalPermissions now = permissions();
    ApprovalFlags granted;
    // The question stands last in the chain, so the user is not asked about something that was not
    // requested or is not permitted.
    granted.control = requested.control && now.input && ask("Also allow keyboard and mouse control for this session?");
    // The clipboard follows control: a view-only viewer never reaches it.
    granted.clipboard = granted.control && requested.clipboard && (now.copy || now.paste) &&
                        ask("Allow clipboard access within your current permissions?");
    // Files do not depend on control, so a viewer who may only watch can still be allowed to drop
    // files.
    granted.files = requested.files && now.files && ask("Allow file drops to your inbox for this session?");
    granted.remember = requested.remember &&
                       ask("Remember this viewer for future invitations? This replaces the previous saved viewer.");
    // Passed through without a question.
    granted.adaptive = requested.adaptive;
    return granted;
}

InvitationLines connect_road_lines() {
    InvitationLines l;
    l.status = "Connecting to the specified viewer...";
    l.advice = "Approve only the viewer you expect. Stop Nearby cancels this request.";
    return l;
}

InvitationLines invitation_lines(std::string_view instance, std::string_view address,
                                 const std::optional<std::string>& code, bool preapproved) {
    InvitationLines l;
    // With a code the advice stays unset, so the window keeps the advice it already shows.
    if (code) {
        l.status = "Open Nearby on the Mac and select " + std::string(instance) + " (" + std::string(address) + ")";
        // Splits the code after four characters, so "12345678" becomes "1234   5678". A shorter
        // code goes wholly into the first part, and the limit keeps substr from throwing on a
        // start past the end.
        const std::size_t half = code->size() < 4 ? code->size() : 4;
        l.code = "Pairing code    " + code->substr(0, half) + "   " + code->substr(half);
    } else {
        l.status = "Select this computer in Nearby on your Mac.";
        l.code = "Choose Connect with Keychain";
        l.advice = preapproved ? "Preapproved for one connection within an hour. Stop Nearby cancels it."
                               : "Approval required. Stop Nearby cancels this invitation.";
    }
    return l;
}

InvitationLines relay_status_lines(std::string_view text) {
    InvitationLines l;
    // The escapes are the UTF-8 bytes of a middle dot.
    l.status = "Vorn Drosk \xC2\xB7 " + std::string(text);
    return l;
}

InvitationLines question_lines() {
    InvitationLines l;
    l.code = "Awaiting approval";
    l.network = "Network verified. A viewer authenticated and is waiting for approval.";
    return l;
}

InvitationLines connected_lines(std::string_view viewer, bool control) {
    InvitationLines l;
    l.status = "Sharing this desktop with " + std::string(viewer);
    l.code = control ? "Screen and control" : "View only";
    l.advice = "Stop Nearby ends this session. To stop the video agent too, quit Quenmark Helper in the tray.";
    l.network = "Network verified for this session. See Network Health in Helper > Overview.";
    return l;
}

InvitationLines closed_lines(std::string_view final_text) {
    InvitationLines l;
    l.status = std::string(final_text);
    // An empty string clears the line; leaving the field unset would keep the old code on screen.
    l.code = std::string();
    l.advice = "The invitation is closed.";
    l.network = "In Helper > Overview, check Network Health or choose Connect to viewer.";
    l.button = "Close";
    return l;
}

std::string relay_profile_line(std::string_view address, std::string_view name) {
    return std::string(address) + " \xC2\xB7 " + std::string(name);
}

namespace {

Status forget_flow() {
    // Declining is a normal end, not an error.
    if (!confirm_nearby(nullptr, "Remove the saved viewer from this computer?")) return {};
    return forget_remembered_viewer(std::nullopt);
}

namespace {

// Flattens the nested choice into the one variant that the server takes. The argument is taken by
// value so that the code and the relay invite can be moved out of it.
InvitationKind to_kind(std::variant<LanInvitation, ConnectChoice> invitation) {
    if (auto* lan = std::get_if<LanInvitation>(&invitation))
        return ListenInvitation{lan->lan, lan->remembered, lan->preapproval};
    // Cannot throw, because the other alternative was ruled out just above.
    auto& choice = std::get<ConnectChoice>(invitation);
    if (auto* viewer = std::get_if<WaitingViewer>(&choice))
        return ViewerConnectInvitation{viewer->host, viewer->port, std::move(viewer->code)};
    return std::move(std::get<DroskInvite>(choice));
}

// Shared pointers by value: the task outlives the call that started it.
asio::awaitable<Status> run_window_invitation(std::shared_ptr<const InvitationKind> kind,
                                              std::shared_ptr<NearbyEventChannel> events) {
    static const NearbyHostOptions options;
    co_return co_await run_nearby_server(*kind, *events, standard_tls(), options);
}

}  // namespace

// The session of an invitation: the Nearby server task, reporting to the window's channel.
InvitationSession invitation_session(std::variant<LanInvitation, ConnectChoice> invitation) {
    // Shared and const, so each task started from the returned function holds its own reference to
    // the same unchanged invitation.
    auto kind = std::make_shared<const InvitationKind>(to_kind(std::move(invitation)));
    return [kind](std::shared_ptr<NearbyEventChannel> events) { return run_window_invitation(kind, std::move(events)); };
}

Status run_invitation(std::variant<LanInvitation, ConnectChoice> invitation, bool preapproved, bool connect_road) {
    InvitationRuntime runtime(preapproved);
    runtime.start(invitation_session(std::move(invitation)));
    bool shown = show_invitation_window(nullptr, runtime, connect_road);
    // Called whether or not the window opened, since the session has been started by then.
    runtime.close_window();
    if (!shown) return fail("Could not open Nearby window");
    return {};
}

Status connect_flow(NearbyWindowWord word) {
    std::optional<Profile> relay;
    if (word == NearbyWindowWord::Drosk) {
        auto path = choose_profile_file();
        if (!path) return {};
        // A profile that does not load ends the flow with its error before any window opens;
        // cancelling the file choice above ends it quietly.
        relay = TX_TRY(load_drosk_profile(*path, Role::Helper));
    }
    std::optional<ConnectChoice> chosen;
    switch (show_connect_window(nullptr, relay, chosen)) {
        case ConnectOutcome::Cancel: return {};
        case ConnectOutcome::Failed: return fail("Could not open viewer settings");
        case ConnectOutcome::Connect: break;
    }
    // Guards the dereference below in case the window reports Connect without filling in a choice.
    if (!chosen) return fail("Viewer setup cancelled");
    return run_invitation(std::move(*chosen), false, true);
}

Status nearby_window_flow(const std::vector<std::string>& words) {
    NearbyWindowWord word = TX_TRY(parse_nearby_window_words(words));
    // Handled before the availability check because removal needs only a confirmation box, not the
    // Nearby windows.
    if (word == NearbyWindowWord::Forget) return forget_flow();
    if (!nearby_windows_available()) return fail("Could not open Nearby window");
    if (word == NearbyWindowWord::Viewer || word == NearbyWindowWord::Drosk) return connect_flow(word);
    Ask ask = [](std::string_view q) { return confirm_nearby(nullptr, q); };
    LanInvitation invitation;
    // Both `saved` and `allow` rely on the remembered viewer; only the plain command pairs with a
    // code.
    invitation.remembered = word != NearbyWindowWord::Code;
    if (word == NearbyWindowWord::Allow) {
        invitation.preapproval = ask_preapproval(input_allowed(), ask);
        // Tests presence, not the value: a preapproval without control is false and must carry on.
        if (!invitation.preapproval) return {};
    }
    auto lans = TX_TRY(lan_addresses());
    // A single address is used without asking.
    if (lans.size() == 1) {
        invitation.lan = lans.front();
    } else {
        auto chosen = choose_lan_address(lans, ask);
        if (!chosen) return {};
        invitation.lan = *chosen;
    }
    // Taken before the call because the invitation is moved there, and the order in which
    // arguments are evaluated is not fixed. It is true for a preapproval without control as well.
    const bool preapproved = invitation.preapproval.has_value();
    return run_invitation(std::move(invitation), preapproved, false);
}

}  // namespace

void nearby_window_command(const std::vector<std::string>& words) {
    Status done = nearby_window_flow(words);
    if (!done) show_error(flatten(done.error()));
}

}  // namespace tarnvex
