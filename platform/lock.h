// Advisory whole-file locks that belong to the open file: LockFileEx/UnlockFile on Windows,
// flock on Linux (never fcntl locks, which belong to the process).
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

enum class LockMode { Shared, Exclusive };

// Opens (read, write, create when asked, never truncate, full sharing, not inheritable) a lock file.
Result<FileHandle> open_lock_file(const std::string& path, bool create);
// Takes the lock; `wait` false fails at once with an error for which is_would_block() holds when
// a conflicting lock is held.
Status lock_file(const FileHandle& file, LockMode mode, bool wait);
Status unlock_file(const FileHandle& file);

}  // namespace tarnvex
