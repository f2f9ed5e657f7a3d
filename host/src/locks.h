// Lock files of the state folder: activity locks, the probes and the status words built on them.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

enum class ActivityKind { Link = 0, Screen = 1, Input = 2, Receive = 3 };

// An activity lock while held; releasing it unlocks, closes and posts the tray refresh.
class ActivityLock {
public:
    ActivityLock() = default;
    explicit ActivityLock(FileHandle file) : file_(std::move(file)) {}
    ActivityLock(ActivityLock&&) noexcept = default;
    ActivityLock& operator=(ActivityLock&& o) noexcept;
    ActivityLock(const ActivityLock&) = delete;
    ActivityLock& operator=(const ActivityLock&) = delete;
    ~ActivityLock();
    bool held() const { return file_.valid(); }
    friend void release_activity_lock(ActivityLock& lock);

private:
    FileHandle file_;
};

Result<ActivityLock> acquire_activity_lock(ActivityKind kind);
void release_activity_lock(ActivityLock& lock);

// The process-wide refresh hook: the tray fills it while its window exists; nothing is posted
// while it is empty.
using RefreshHook = void (*)();
void set_refresh_hook(RefreshHook hook);
void post_refresh();

// Whether a holder holds the named lock file of the folder; a missing file is "not running".
Result<bool> probe_lock(const std::string& dir, std::string_view name, bool shared);
Result<bool> agent_running();
bool receiving_files();
// "Idle", "Host link connected", "Screen sharing", "Remote control connected",
// "Screen + remote control", or "Status unavailable".
std::string activity_status();
Status print_activity_status();

// The single-instance lock of the status-only tray, kept open while it runs.
Result<FileHandle> lock_monitor();

// Holders that take their lock without waiting (agent.lock, nearby.lock, monitor.lock) take it
// through this, so that a probe's brief test lock is never mistaken for another holder.
Result<FileHandle> try_lock_exclusive_holder(const std::string& dir, std::string_view name);
// The same attempt on a lock file the caller opened itself, for holders that report a failed
// open apart from a failed lock.
Status lock_exclusive_in_turn(const std::string& dir, const FileHandle& file);

}  // namespace tarnvex
