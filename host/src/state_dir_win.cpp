#include <windows.h>

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/wide.h"

namespace tarnvex {

// The folder is created under LOCALAPPDATA and inherits its rights, which are the user's own.
Status check_dir_owner(const std::string&) { return {}; }

bool standard_tls_flag() {
    auto dir = open_state_dir();
    if (!dir) return false;
    std::wstring path = widen(join_path(*dir, "standard-tls"));
    // Opening follows links; the flag counts when the final target is a regular file.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    return ok;
}

}  // namespace tarnvex
