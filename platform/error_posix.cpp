#include <cerrno>
#include <cstring>

#include "platform/error.h"

namespace tarnvex {

Error os_error(std::int64_t code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    Error e = make_error(std::string(text) + " (os error " + std::to_string(code) + ")");
    e.os_code = code;
    return e;
}

Error last_os_error() { return os_error(errno); }
Error last_socket_error() { return os_error(errno); }

bool is_not_found(const Error& e) { return e.os_code && *e.os_code == ENOENT; }
bool is_already_exists(const Error& e) { return e.os_code && *e.os_code == EEXIST; }
bool is_would_block(const Error& e) {
    return e.os_code && (*e.os_code == EWOULDBLOCK || *e.os_code == EAGAIN);
}

}  // namespace tarnvex
