// The two encoder jobs of Quenmark that the host starts as children: the encoder worker (NV12
// frames in on standard input, an Annex B stream out on standard output) and the encoder probe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

// An unsigned 32-bit decimal number: digits only, one optional leading "+".
Result<std::uint32_t> parse_dimension(std::string_view text);

// Runs until standard input ends (success) or something fails; writes nothing else than the
// encoded stream, and nothing at all when it fails before the first frame.
Status run_encode_worker(std::string_view profile, std::string_view width, std::string_view height);

// Prints "LABEL: NAME" for every encoder path that encodes a test picture.
void run_probe();

}  // namespace tarnvex
