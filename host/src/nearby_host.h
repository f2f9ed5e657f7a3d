// The host side of one Nearby invitation: the steps that do not depend on how the viewer is met
// (the desktop check, codes, the instance name, the listener) and the disconnect watcher that ends
// an invitation when another process asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <functional>
#include <variant>

#include "common/nearby_async.h"
#include "common/nearby_tls.h"
#include "common/session_record.h"
#include "host/src/drosk_invite.h"
#include "host/src/lan.h"
#include "host/src/mdns.h"
#include "host/src/nearby_session.h"
#include "host/src/nearby_store.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

inline constexpr std::string_view kDesktopNotReady = "Choose Start video in Quenmark Helper on this PC first.";
inline constexpr std::string_view kDesktopReadyLine = "windows-ready\n";
inline constexpr std::chrono::seconds kDesktopCheckLimit{4};
inline constexpr std::chrono::milliseconds kDisconnectPoll{350};
inline constexpr std::string_view kZarithPeer = "Zarith USB";
inline constexpr std::string_view kViewerTimedOut = "Viewer timed out. Check the address, network policy and invitation.";
inline constexpr std::string_view kNeedsRememberedViewer = "Unattended access requires a remembered viewer.";
inline constexpr std::string_view kPreapprovalExpired = "Preapproval expired. Start a new invitation.";

// How an invitation meets its viewer.
struct ListenInvitation {
    LanAddress lan;
    // The viewer proves the remembered viewer's secret instead of a code.
    bool remembered;
    // Present: preapproved, the value saying whether keyboard and mouse control is included.
    std::optional<bool> preapproval;
};
struct ViewerConnectInvitation {
    std::string host;
    std::uint16_t port;
    SecretString code;
};
using RelayInvitation = DroskInvite;
using InvitationKind = std::variant<ListenInvitation, ViewerConnectInvitation, RelayInvitation>;

bool is_preapproved(const InvitationKind& kind);
bool is_remembered(const InvitationKind& kind);

// The time limits and outside names of an invitation; tests shorten and replace them. Passed by
// reference only.
struct NearbyHostOptions {
    // Empty: this program's own executable.
    std::string desktop_program;
    std::chrono::steady_clock::duration desktop_limit = kDesktopCheckLimit;
    std::chrono::steady_clock::duration viewer_connect_limit = std::chrono::seconds(8);
    std::chrono::steady_clock::duration code_lifetime = std::chrono::seconds(600);
    std::chrono::steady_clock::duration preapproval_limit = std::chrono::seconds(3600);
    std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(5);
    std::chrono::steady_clock::duration heartbeat_read = std::chrono::seconds(35);
    std::chrono::steady_clock::duration heartbeat_pause = std::chrono::seconds(10);
    DroskLimits drosk;
    MdnsOptions mdns;
    // None: the stored Nearby port.
    std::optional<std::uint16_t> port;
    std::string credential_target = std::string(kRememberedViewerTarget);
};

// What an invitation offers the viewer: sent once for a remembered viewer, once per code.
struct InvitationOffer {
    std::string instance;
    Ipv4 address;
    std::uint16_t port;
    std::optional<SecretString> code;
};

// The authenticated viewer handed to the session.
struct MetViewer {
    NearbyStream stream;
    Ipv4 peer;
    // A relayed viewer: its request as the match carried it, and for a direct route the relayed
    // session kept for the heartbeat.
    std::optional<std::uint8_t> preset;
    std::optional<NearbyStream> control;
};

// How the invitation reports and what it hands the viewer to; references stay valid for the task.
struct InvitationHooks {
    std::function<asio::awaitable<Status>(const InvitationOffer&)> offer;
    std::function<asio::awaitable<Status>(const std::string&)> relay_status;
    std::function<asio::awaitable<Status>(MetViewer&)> session;
};

// Asks `program --desktop-status` once whether the agent delivers video; the child is not waited
// for. `program` empty means this program's own executable.
asio::awaitable<Status> check_desktop(std::string program, std::chrono::steady_clock::duration limit);

// Eight decimal digits, uniform over all 100,000,000 values, never equal to `previous`.
Result<SecretString> draw_code(const SecretString& previous);

// "Key-" or "Win-" and a random 32-bit number as eight upper-case hexadecimal digits.
Result<std::string> instance_name(bool remembered);

// A listener on the LAN address and port; "Cannot listen on ..." over the system's error.
Result<asio::ip::tcp::acceptor> bind_nearby_listener(const asio::any_io_executor& executor, Ipv4 address,
                                                     std::uint16_t port);

// "X25519" for standard TLS, else "X25519 + ML-KEM-768".
std::string_view nearby_cipher(bool standard_tls);

// The fields of the Authenticated step: the peer text and, for a peer with an address, the
// round-trip time the system measured (none when it does not say).
void record_authenticated(Session& session, Ipv4 peer, std::optional<std::uint32_t> rtt_us);

// The invitation from the desktop check to the end of its session, reporting through hooks.
asio::awaitable<Status> run_invitation(const InvitationKind& kind, SessionGuard& guard, bool standard_tls,
                                       const InvitationHooks& hooks, const NearbyHostOptions& options);

// True when the whole text parses as a JSON string equal to id.
bool is_disconnect_request(std::string_view content, std::string_view id);

// Reads `path` at once and then every `interval`; ends (with success) only when it holds the
// session's id as a JSON string.
asio::awaitable<Status> watch_disconnect(std::string path, std::string id, std::chrono::steady_clock::duration interval);

// The host task beside the disconnect watcher: the host's result, or success when the watcher
// fired first, which drops the host task.
asio::awaitable<Status> run_nearby_with_disconnect(std::string path, std::string id, asio::awaitable<Status> host,
                                                   std::chrono::steady_clock::duration interval = kDisconnectPoll);

}  // namespace tarnvex
