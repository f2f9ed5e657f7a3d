// The viewer's side of the Nearby protocol: the TLS client with chosen groups and labels, and
// SPAKE2 side A. Used by the tests and the demo in place of a real viewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/nearby_async.h"
#include "common/nearby_tls.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

struct ViewerOptions {
    // The hybrid group and the four labels in the host's order. (Defined out of line: g++ 12
    // mishandles default member initializers of coroutine arguments.)
    ViewerOptions();
    // OpenSSL group list, colon-separated, in the viewer's order.
    std::string groups;
    // ALPN labels in the viewer's order; empty sends no ALPN extension at all.
    std::vector<std::string> protocols;
};

// The viewer's TLS client configuration: TLS 1.3, the chosen groups and labels, no check of
// the host's certificate (the pairing authenticates the host).
Result<SharedTlsConfig> viewer_tls_config(const ViewerOptions& options);

// Runs the TLS client handshake on a connected socket.
asio::awaitable<Result<NearbyStream>> viewer_handshake(asio::ip::tcp::socket socket, SharedTlsConfig config);

// Connects to the host and runs the handshake.
asio::awaitable<Result<NearbyStream>> viewer_connect(asio::ip::tcp::endpoint host, ViewerOptions options);

// How far side A got; status is the first failure, if any.
struct ViewerPairing {
    ViewerPairing();
    bool received_pb;
    bool received_cb;
    std::vector<std::uint8_t> pb;  // the host's share, once received
    Status status;
};

// SPAKE2 side A over an established stream, with the password text as the host gets it.
asio::awaitable<ViewerPairing> viewer_pair(NearbyStream& stream, SecretString password);

}  // namespace tarnvex
