/*
 * Windows environment and path functions, converting between the program's narrow strings and the
 * wide system calls at each boundary.
 */
#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/wide.h"

namespace tarnvex {

std::optional<std::string> get_env(const char* name) {
    std::wstring wname = widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    // Zero alone does not prove the variable is missing, so the error code separates an unset one
    // from an empty result.
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // The first call counts the terminating null, the second does not: for "abc" n is 4 and got is
    // 3.
    value.resize(got);
    return narrow(value);
}

void set_env(const char* name, const std::optional<std::string>& value) {
    std::wstring wname = widen(name);
    if (value) {
        std::wstring wv = widen(*value);
        SetEnvironmentVariableW(wname.c_str(), wv.c_str());
    } else {
        SetEnvironmentVariableW(wname.c_str(), nullptr);
    }
}

bool is_absolute_path(std::string_view p) {
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        (p[2] == '\\' || p[2] == '/'))
        return true;
    // Two leading separators mark a server path; "C:x" and "\x" fail both tests because they
    // depend on the current folder or drive.
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

Result<std::string> own_executable_path() {
    std::vector<wchar_t> buf(1024);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(last_os_error());
        // A truncated path returns the full buffer size, so only a smaller count is complete;
        // otherwise the buffer doubles, 1024 to 2048 and on.
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace tarnvex
