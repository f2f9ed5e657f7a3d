// Meeting the viewer of an invitation: accepting viewers on the invitation's LAN address (at most
// three attempts), or connecting to a viewer that waits. The host is the TLS server and the
// pairing responder either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/nearby_async.h"
#include "common/nearby_tls.h"
#include "host/src/lan.h"
#include "platform/secret.h"

namespace tarnvex {

inline constexpr int kAcceptAttempts = 3;
inline constexpr std::chrono::seconds kPairingLimit{8};
inline constexpr std::string_view kAttemptsFailed = "Three connection attempts failed. Create a new code.";

struct AcceptedViewer {
    NearbyStream stream;
    Ipv4 peer;
};

// How a loop ended without a viewer and without an error.
enum class AcceptStop { AttemptsExhausted, DeadlineReached };
using AcceptOutcome = std::variant<AcceptedViewer, AcceptStop>;

// The references must outlive the calls. `secret` is the eight-digit code or the remembered
// viewer's secret as 64 lower-case hexadecimal digits.
asio::awaitable<Result<AcceptedViewer>> accept_nearby_viewer(asio::ip::tcp::acceptor& listener, const LanAddress& lan,
                                                             const SecretString& secret, bool standard_tls);
asio::awaitable<Result<AcceptOutcome>> accept_nearby_viewer_preapproved(
    asio::ip::tcp::acceptor& listener, const LanAddress& lan, const SecretString& secret, bool standard_tls,
    std::chrono::steady_clock::duration deadline);
asio::awaitable<Result<AcceptOutcome>> accept_nearby_viewer_code(asio::ip::tcp::acceptor& listener,
                                                                 const LanAddress& lan, const SecretString& code,
                                                                 bool standard_tls,
                                                                 std::chrono::steady_clock::duration deadline);

// Connects to a waiting viewer and pairs with the code; the caller limits the whole of it.
asio::awaitable<Result<AcceptedViewer>> connect_to_viewer(std::string host, std::uint16_t port, SecretString code,
                                                          bool standard_tls);

struct ViewerTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string code;
};

// The address ("host:port") and code the user typed for a waiting viewer.
Result<ViewerTarget> parse_viewer_address(std::string_view address, std::string_view code);

}  // namespace tarnvex
