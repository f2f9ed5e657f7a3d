/*
 * Reads and writes the standard descriptors directly, retrying calls that a signal interrupted
 * before any data moved.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/stdio.h"

namespace tarnvex {

Result<std::size_t> read_stdin(std::span<std::byte> out) {
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return fail(last_os_error());
    }
}

Status write_stdout(std::span<const std::byte> data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        // write may take fewer bytes than asked, so the loop goes on with the rest: 100 bytes with
        // 60 taken leaves 40.
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tarnvex
