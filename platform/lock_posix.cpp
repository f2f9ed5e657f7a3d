#include <sys/file.h>

#include <cerrno>

#include "platform/lock.h"

namespace tarnvex {

Result<FileHandle> open_lock_file(const std::string& path, bool create) {
    // open_file opens with O_CLOEXEC: a child must never keep a lock alive after its parent.
    return open_file(path, {.read = true, .write = true, .create = create});
}

Status lock_file(const FileHandle& file, LockMode mode, bool wait) {
    int op = mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
    if (!wait) op |= LOCK_NB;
    for (;;) {
        if (::flock(file.get(), op) == 0) return {};
        if (errno == EINTR) continue;
        return fail(last_os_error());
    }
}

Status unlock_file(const FileHandle& file) {
    for (;;) {
        if (::flock(file.get(), LOCK_UN) == 0) return {};
        if (errno == EINTR) continue;
        return fail(last_os_error());
    }
}

}  // namespace tarnvex
