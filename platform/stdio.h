// The process's standard input and output as raw handles, without the C library's buffers.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

// Reads up to out.size() bytes from standard input; 0 means its end.
Result<std::size_t> read_stdin(std::span<std::byte> out);
// Writes everything to standard output; nothing is kept back.
Status write_stdout(std::span<const std::byte> data);
inline Status write_stdout(std::string_view text) {
    return write_stdout(std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace tarnvex
