// The Nearby TCP port: the rule for a port text and the stored choice.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

inline constexpr std::uint16_t kDefaultNearbyPort = 8155;

// Decimal digits with an optional leading "+", from 1024 to 65535.
Result<std::uint16_t> parse_port(std::string_view text);
// The port stored in nearby-port, or 8155 when there is none.
Result<std::uint16_t> nearby_port();

}  // namespace tarnvex
