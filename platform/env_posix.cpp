/*
 * Reads and changes the process environment through the C library, and finds the running
 * executable through the /proc link.
 */
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/env.h"

namespace tarnvex {

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void set_env(const char* name, const std::optional<std::string>& value) {
    // The 1 makes setenv overwrite an existing value.
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> own_executable_path() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(last_os_error());
    // readlink adds no terminating null, so the length comes from its return value.
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace tarnvex
