// Relay invitations: the viewer meets this host through the relay service, pairs over the relayed
// byte stream, and the session moves to a direct TCP route where both ends manage one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/drosk_messages.h"
#include "common/nearby_async.h"
#include "common/nearby_tls.h"
#include "drosk/link/src/profile.h"
#include "host/src/lan.h"
#include "platform/secret.h"

namespace tarnvex {

inline constexpr std::string_view kDroskRelayRoute = "Drosk relay";
inline constexpr std::string_view kDroskRouteLabels[3] = {"Direct LAN", "Helper \xE2\x86\x92 viewer", "Direct NAT"};
inline constexpr std::string_view kDroskLinkEnded = "Vorn Drosk link ended.";

struct DroskInvite {
    Profile profile;
    SecretString code;
};

// The chosen profile must be a helper profile; the code is cleaned to eight digits.
Result<DroskInvite> check_drosk_invite(const std::optional<Profile>& profile, std::string_view code);
Error drosk_code_error(const Error& dropped);
bool is_public_ipv4(Ipv4 a);

// The host's TLS server handshake and pairing on a relayed or direct TCP stream.
asio::awaitable<Result<NearbyStream>> pair_over_drosk(asio::ip::tcp::socket socket, SecretString secret, bool helper,
                                                      bool standard_tls);

struct DroskRoute {
    std::string label;
    // The relayed session, kept as the control channel once a direct route is in use.
    std::optional<NearbyStream> control;
};

struct RouteOptions {
    RouteOptions();
    bool helper;
    bool standard_tls;
    std::chrono::steady_clock::duration attempt_limit;  // 1.5 s
};

// Exchanges offers and tries the direct candidates in order. slot holds the relayed paired
// session; it is replaced by a direct session when one is adopted. lans are the host's private
// LAN interfaces.
asio::awaitable<Result<DroskRoute>> select_drosk_route(std::optional<NearbyStream>& slot, const Match& match,
                                                       const std::vector<LanAddress>& lans, const RouteOptions& options);

struct DroskLimits {
    DroskLimits();
    std::chrono::steady_clock::duration connect;  // 10 s
    std::chrono::steady_clock::duration match;    // 125 s
    std::chrono::steady_clock::duration pairing;  // 8 s
    std::chrono::steady_clock::duration route;    // 12 s
    std::chrono::steady_clock::duration attempt;  // 1.5 s
};

struct DroskPaired {
    std::optional<NearbyStream> session;
    std::uint8_t permissions = 0;  // the viewer's request, as the match carried it
    DroskRoute route;
    std::string name;  // the viewer's device name
};

// The invitation sequence from the greeting to the chosen route. The references must outlive the
// call.
asio::awaitable<Result<DroskPaired>> run_drosk_invitation(const Profile& profile, const SecretString& code,
                                                          bool standard_tls, const std::vector<LanAddress>& lans,
                                                          const DroskLimits& limits);

// Byte 1 out, byte 1 back within the read limit, then a pause; ends only by failing.
asio::awaitable<Status> drosk_heartbeat(NearbyStream& control, std::chrono::steady_clock::duration read_limit,
                                        std::chrono::steady_clock::duration pause);

}  // namespace tarnvex
