/*
 * Turns Windows error codes into error values with the system's text, and sorts codes into the
 * not-found, already-exists and would-block groups that callers test for.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/error.h"
#include "platform/wide.h"

namespace tarnvex {

Error os_error(std::int64_t code) {
    wchar_t* buf = nullptr;
    // Inserts are ignored because no arguments are supplied for placeholders in the message. The
    // system allocates the buffer, hence the LocalFree below.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                             nullptr);
    std::string text;
    if (n && buf) {
        text = narrow(std::wstring_view(buf, n));
        LocalFree(buf);
        // System messages usually end in a line break, which would otherwise split the text from
        // the "(os error N)" suffix.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    }
    if (text.empty()) text = "Unknown error";
    Error e = make_error(text + " (os error " + std::to_string(code) + ")");
    e.os_code = code;
    return e;
}

Error last_os_error() { return os_error(GetLastError()); }
Error last_socket_error() { return os_error(WSAGetLastError()); }

bool is_not_found(const Error& e) {
    // Windows reports a missing file and a missing folder on the way to it with different codes;
    // both count as not found.
    return e.os_code && (*e.os_code == ERROR_FILE_NOT_FOUND || *e.os_code == ERROR_PATH_NOT_FOUND);
}
bool is_already_exists(const Error& e) {
    return e.os_code && (*e.os_code == ERROR_FILE_EXISTS || *e.os_code == ERROR_ALREADY_EXISTS);
}
bool is_would_block(const Error& e) {
    return e.os_code && (*e.os_code == ERROR_LOCK_VIOLATION || *e.os_code == WSAEWOULDBLOCK ||
                         *e.os_code == ERROR_IO_PENDING);
}

}  // namespace tarnvex
