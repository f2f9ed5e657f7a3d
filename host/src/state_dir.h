// The per-user state folder, the home folder and the permission flag files in the state folder.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

inline constexpr std::string_view kStateDirName = ".tarnvex";

// LOCALAPPDATA joined with .tarnvex, without touching the disk.
Result<std::string> state_dir();
// Creates the folder one level deep and checks that it is a real directory.
Result<std::string> ensure_state_dir(const std::string& dir);
// The entry must be a directory that is not a link or junction (nor, on Linux, someone else's).
Result<std::string> check_real_dir(const std::string& path);
// state_dir then ensure_state_dir.
Result<std::string> open_state_dir();
// USERPROFILE, which must be absolute.
Result<std::string> home_dir();

// Switches a permission word (input, copy, paste, files, clipboard, metrics, standard-tls).
Status set_permission(std::string_view word, bool on);

struct SharingFlags {
    bool copy = false;
    bool paste = false;
    bool files = false;
};

SharingFlags sharing_flags();
bool input_allowed();
bool metrics_enabled();
// The flag rule: the entry itself is an empty file that is neither a directory nor a link.
bool flag_is_on(const std::string& path);
// The standard-tls flag: a regular file, links followed, whatever its size.
bool standard_tls_flag();
// Whether Nearby offers plain X25519 in place of the hybrid group; read when an invitation starts.
inline bool standard_tls() { return standard_tls_flag(); }

// Platform part of check_real_dir: on Linux the folder must belong to this user.
Status check_dir_owner(const std::string& path);

}  // namespace tarnvex
