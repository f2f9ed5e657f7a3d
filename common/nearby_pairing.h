// The pairing of a Nearby connection: the host's TLS server handshake and SPAKE2 side B over
// the pairing code or the remembered viewer's secret, bound to the TLS session.
#pragma once

#include <string_view>

#include "common/nearby_async.h"
#include "common/nearby_tls.h"
#include "common/spake2.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

inline constexpr std::string_view kViewerIdentity = "tarnvex-nearby-viewer-v1";
inline constexpr std::string_view kHostIdentity = "tarnvex-nearby-host-v1";

// Eight decimal digits (a pairing code) or 64 hexadecimal digits of either case (a saved secret).
bool valid_pairing_password(std::string_view password);

// w for the password text exactly as given (no decoding of the hexadecimal).
Result<SecretBytes> password_scalar(std::string_view password);

// Turns an accepted or opened TCP connection into an authenticated Nearby stream: the TLS
// handshake as the server, the checks of what was negotiated, then SPAKE2 side B. No time
// limit of its own; the caller limits the attempt. On error the connection is dropped and
// nothing more is sent.
asio::awaitable<Result<NearbyStream>> pair_viewer(asio::ip::tcp::socket socket, SharedTlsConfig config,
                                                  SecretString password);

}  // namespace tarnvex
