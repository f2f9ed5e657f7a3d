#include <windows.h>

#include "platform/lock.h"

namespace tarnvex {

Result<FileHandle> open_lock_file(const std::string& path, bool create) {
    // open_file shares read, write and delete (a probe's open never meets a sharing violation) and
    // makes a handle that child processes do not inherit.
    return open_file(path, {.read = true, .write = true, .create = create});
}

Status lock_file(const FileHandle& file, LockMode mode, bool wait) {
    DWORD flags = mode == LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    // The whole range: offset 0 (in the overlapped record), length 0xFFFFFFFF:0xFFFFFFFF.
    OVERLAPPED at{};
    if (!LockFileEx(file.get(), flags, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &at)) return fail(last_os_error());
    return {};
}

Status unlock_file(const FileHandle& file) {
    if (!UnlockFile(file.get(), 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu)) return fail(last_os_error());
    return {};
}

}  // namespace tarnvex
