// Random numbers from the operating system's CSPRNG, through OpenSSL.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/error.h"

namespace tarnvex {

Status random_bytes(std::span<std::byte> out);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t n_bytes);

}  // namespace tarnvex
