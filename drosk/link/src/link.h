// The control link to the relay service: TLS to the endpoint of a device profile, pinned to the
// profile's certificate, opened by a greeting and followed by framed control messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/drosk_messages.h"
#include "common/nearby_tls.h"
#include "drosk/link/src/profile.h"

namespace tarnvex {

using DroskLink = NearbyStream;

// The name the service's certificate carries, under the reserved top-level domain.
inline constexpr std::string_view kDroskServerName = "drosk.invalid";
inline constexpr std::chrono::seconds kDroskConnectLimit{10};
inline constexpr std::chrono::seconds kDroskReplyLimit{6};

// A TLS 1.3 client configuration that trusts exactly this DER certificate.
Result<SharedTlsConfig> drosk_tls_config(std::span<const std::uint8_t> certificate);

// Connects, verifies the service and sends the greeting. The profile must outlive the call.
asio::awaitable<Result<DroskLink>> connect_drosk(Action action, const Profile& profile, std::string release);
// connect_drosk under a limit; "Vorn Drosk timed out" when the limit passes first.
asio::awaitable<Result<DroskLink>> drosk_connect_timeout(Action action, const Profile& profile, std::string release,
                                                         std::chrono::steady_clock::duration limit);
// One request: success only for an Ok reply within the reply limit.
asio::awaitable<Status> drosk_request(const Profile& profile, Action action,
                                      std::chrono::steady_clock::duration connect_limit,
                                      std::chrono::steady_clock::duration reply_limit);
// Reads a reply, and one more after Waiting; the last one read.
asio::awaitable<Result<DroskReply>> drosk_wait_match(DroskLink& link);

}  // namespace tarnvex
