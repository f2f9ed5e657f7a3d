/*
 * The POSIX side of the state folder checks: ownership is judged on the path itself without
 * following a link, while the standard-tls flag follows links to a regular file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "host/src/state_dir.h"
#include "platform/env.h"

namespace tarnvex {

Status check_dir_owner(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error());
    if (st.st_uid != ::geteuid()) return fail("invalid directory");
    return {};
}

bool standard_tls_flag() {
    auto dir = open_state_dir();
    if (!dir) return false;
    struct stat st;
    return ::stat(join_path(*dir, "standard-tls").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tarnvex
