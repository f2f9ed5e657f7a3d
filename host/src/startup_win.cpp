/*
 * Supplies the Windows side of start at sign-in: a .lnk file in the Startup folder under APPDATA.
 * The link is written by a short PowerShell script through the WScript.Shell COM object, run as a
 * child process and waited for. set_startup compares canonical paths and creates the folder before
 * it asks for the link.
 */
#include <windows.h>

#include "host/src/startup.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace tarnvex {

namespace {

// The paths and the mode reach the script only through environment variables, never inside the
// command text.
constexpr const char* kScript =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$link = (New-Object -ComObject WScript.Shell).CreateShortcut($env:TX_LNK)\n"
    "$link.TargetPath = $env:TX_EXE\n"
    "$link.Arguments = $env:TX_MODE\n"
    "$link.Description = 'Quenmark Helper'\n"
    "$link.WindowStyle = 7\n"
    "$link.Save()";

// Adds a separator only when the base lacks one and turns forward slashes in the rest into
// backslashes.
std::string join_segments(const std::string& base, std::string_view rest) {
    std::string out = base;
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    for (char c : rest) out += c == '/' ? '\\' : c;
    return out;
}

}  // namespace

Result<std::string> login_shortcut_path() {
    auto appdata = get_env("APPDATA");
    if (!appdata) return fail("missing APPDATA");
    std::string path = join_segments(*appdata, "Microsoft/Windows/Start Menu/Programs/Startup/tarnvex-host.lnk");
    if (!is_absolute_path(path)) return fail("invalid login folder");
    return path;
}

Result<std::string> canonical_path(const std::string& path) {
    std::wstring w = widen(path);
    // Asking only for attributes and sharing everything lets this open a program that is running.
    // The backup flag is what allows folders to be opened too, and links are followed to their
    // target.
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
    // Closes the handle on every return below; h stays usable until then.
    FileHandle owner(h);
    std::wstring buf(1024, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return fail(last_os_error());
        // On success n is the length without the terminator, so it is below the buffer size.
        // Otherwise n is the size needed: with 1500, the buffer grows to 1501 and the call is
        // repeated.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n + 1);
    }
}

Status create_directories(const std::string& path) {
    if (path.empty()) return {};
    std::wstring w = widen(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) return {};
    std::string parent = parent_path(path);
    // A parent of three characters or fewer is a drive root such as C:\, which cannot be created.
    // Comparing with path stops the recursion where a path is its own parent.
    if (!parent.empty() && parent != path && parent.size() > 3) TX_TRY(create_directories(parent));
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_os_error());
    return {};
}

Status create_login_shortcut(const std::string& shortcut, const std::string& target, const std::string& mode) {
    auto root = get_env("SystemRoot");
    if (!root) return fail("missing SystemRoot");
    SpawnOptions o;
    // A full path under SystemRoot, so the program is not looked up through PATH.
    o.program = join_segments(*root, "System32/WindowsPowerShell/v1.0/powershell.exe");
    o.args = {"-NoProfile", "-NonInteractive", "-Command", kScript};
    o.env = {{"TX_LNK", shortcut}, {"TX_EXE", target}, {"TX_MODE", mode}};
    auto child = TX_TRY(spawn_process(o));
    auto code = TX_TRY(child.wait());
    // The Stop preference turns a script error into a nonzero exit code; the link itself is
    // checked as well, so success means that it exists.
    if (code != 0 || !examine_no_follow(shortcut)) return fail("could not create login shortcut");
    return {};
}

}  // namespace tarnvex
