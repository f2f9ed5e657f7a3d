/*
 * Tells which activities are running by means of lock files in the state folder. A holder keeps
 * its file locked, and a probe finds out by trying a lock that would conflict; the system drops
 * the lock when a process ends, so a crash leaves no false "running". Probes and holders that do
 * not wait make their attempts while holding status.lock, which keeps them from meeting each
 * other's test locks. Activity holders wait for a shared lock instead, and run the refresh hook on
 * taking and releasing it.
 */
#include "host/src/locks.h"

#include <atomic>

#include "host/src/console.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/lock.h"

namespace tarnvex {

namespace {

constexpr std::string_view kStatusLock = "status.lock";

// Atomic because the hook may be set on one thread while another posts. Null means that no hook is
// set.
std::atomic<RefreshHook> refresh_hook{nullptr};

std::string_view activity_file(ActivityKind kind) {
    switch (kind) {
        case ActivityKind::Link: return "link.lock";
        case ActivityKind::Screen: return "screen.lock";
        case ActivityKind::Input: return "input.lock";
        case ActivityKind::Receive: return "receive.lock";
    }
    // Reached only for a value outside the enumeration.
    return "link.lock";
}

// Takes status.lock (exclusive, waiting) for as long as it lives, so that the test locks of all
// processes take turns.
class StatusTurn {
public:
    // Creates status.lock if needed and then waits without a time limit, so a turn must be kept
    // short.
    static Result<StatusTurn> take(const std::string& dir) {
        auto file = TX_TRY(open_lock_file(join_path(dir, kStatusLock), true));
        TX_TRY(lock_file(file, LockMode::Exclusive, true));
        return StatusTurn(std::move(file));
    }
    StatusTurn(StatusTurn&&) noexcept = default;
    ~StatusTurn() {
        if (file_.valid()) (void)unlock_file(file_);
    }

private:
    explicit StatusTurn(FileHandle file) : file_(std::move(file)) {}
    FileHandle file_;
};

struct Activity {
    bool link = false, screen = false, input = false;
};

// The exclusive attempts also notice shared holders, which is how activity locks are held. The
// three probes run one after another, so the result is not a snapshot of a single moment.
Result<Activity> probe_activity(const std::string& dir) {
    Activity a;
    a.link = TX_TRY(probe_lock(dir, "link.lock", false));
    a.screen = TX_TRY(probe_lock(dir, "screen.lock", false));
    a.input = TX_TRY(probe_lock(dir, "input.lock", false));
    return a;
}

const char* activity_word(const Activity& a) {
    // The order decides the words: both together come first, and the link is named only when
    // neither screen nor input is held.
    if (a.screen && a.input) return "Screen + remote control";
    if (a.screen) return "Screen sharing";
    if (a.input) return "Remote control connected";
    if (a.link) return "Host link connected";
    return "Idle";
}

}  // namespace

ActivityLock& ActivityLock::operator=(ActivityLock&& o) noexcept {
    if (this != &o) {
        // The old lock is released first, with its refresh, so assigning an empty lock is a way to
        // let go. Without the self check, an object assigned to itself would lose its lock.
        if (held()) release_activity_lock(*this);
        file_ = std::move(o.file_);
    }
    return *this;
}

ActivityLock::~ActivityLock() {
    // A moved-from lock has nothing to release and posts nothing.
    if (held()) release_activity_lock(*this);
}

Result<ActivityLock> acquire_activity_lock(ActivityKind kind) {
    auto dir = TX_TRY(open_state_dir());
    auto file = TX_TRY(open_lock_file(join_path(dir, activity_file(kind)), true));
    // Shared, so that several holders of one kind can coexist, and waiting, so that a probe's
    // exclusive test lock merely delays it.
    TX_TRY(lock_file(file, LockMode::Shared, true));
    // Posted once the lock is held, so a hook that asks for the status finds the new state.
    post_refresh();
    return ActivityLock(std::move(file));
}

void release_activity_lock(ActivityLock& lock) {
    if (lock.file_.valid()) {
        (void)unlock_file(lock.file_);
        lock.file_.close();
    }
    // Posted even if the lock was already empty, so a second release runs the hook again.
    post_refresh();
}

void set_refresh_hook(RefreshHook hook) { refresh_hook.store(hook); }

void post_refresh() {
    // Loaded once, so that the pointer tested is the one called even if the hook is cleared in
    // between.
    if (RefreshHook hook = refresh_hook.load()) hook();
}

// A shared attempt is blocked only by an exclusive holder, an exclusive attempt by a holder of
// either mode. With a shared holder, shared = true therefore answers false and shared = false
// answers true.
Result<bool> probe_lock(const std::string& dir, std::string_view name, bool shared) {
    auto opened = open_lock_file(join_path(dir, name), false);
    if (!opened) {
        // The file is opened without creating it, so one that does not exist has no holder and is
        // not left behind.
        if (is_not_found(opened.error())) return false;
        return fail(std::move(opened.error()));
    }
    FileHandle target = std::move(*opened);
    auto turn = TX_TRY(StatusTurn::take(dir));
    auto attempt = lock_file(target, shared ? LockMode::Shared : LockMode::Exclusive, false);
    if (!attempt) {
        if (is_would_block(attempt.error())) return true;
        return fail(std::move(attempt.error()));
    }
    // Must come before turn ends; otherwise the next process in line could meet this test lock and
    // take it for a holder.
    TX_TRY(unlock_file(target));
    return false;
}

Result<bool> agent_running() {
    auto dir = TX_TRY(open_state_dir());
    return probe_lock(dir, "agent.lock", true);
}

bool receiving_files() {
    auto dir = open_state_dir();
    // There is no way to report an error here, so a failed folder or probe reads as not receiving.
    if (!dir) return false;
    auto running = probe_lock(*dir, "receive.lock", false);
    return running && *running;
}

std::string activity_status() {
    auto dir = open_state_dir();
    if (!dir) return "Status unavailable";
    auto activity = probe_activity(*dir);
    if (!activity) return "Status unavailable";
    return activity_word(*activity);
}

// Prints each line as soon as its probe succeeds, so an error further on leaves the earlier lines
// on the screen.
Status print_activity_status() {
    auto dir = TX_TRY(open_state_dir());
    bool agent = TX_TRY(probe_lock(dir, "agent.lock", true));
    print_out(status_line("Desktop agent", agent ? "Running" : "Stopped"));
    auto activity = TX_TRY(probe_activity(dir));
    print_out(status_line("Desktop session", activity_word(activity)));
    // With just the link held, the session line already says so; this line adds it when screen or
    // input took that place.
    if (activity.link && (activity.screen || activity.input)) print_out(status_line("Host link", "Connected"));
    bool receiving = TX_TRY(probe_lock(dir, "receive.lock", false));
    print_out(status_line("File receiver", receiving ? "Connected" : "Idle"));
    print_out("This account only. Hardware KVM and other remote access are not visible here.\n");
    return {};
}

// The returned handle is the lock, so the caller must keep it. The turn on status.lock ends on
// return.
Result<FileHandle> lock_monitor() {
    auto dir = TX_TRY(open_state_dir());
    auto file = TX_TRY(open_lock_file(join_path(dir, "monitor.lock"), true));
    auto turn = TX_TRY(StatusTurn::take(dir));
    // Whatever made the attempt fail, another status monitor is the one likely cause.
    if (!lock_file(file, LockMode::Exclusive, false)) return fail("Quenmark tray is already open");
    return file;
}

// The exclusive attempt without waiting of a holder, made in its turn on status.lock: a probe's
// brief test lock can then never be taken for another holder.
Status lock_exclusive_in_turn(const std::string& dir, const FileHandle& file) {
    auto turn = TX_TRY(StatusTurn::take(dir));
    return lock_file(file, LockMode::Exclusive, false);
}

Result<FileHandle> try_lock_exclusive_holder(const std::string& dir, std::string_view name) {
    auto file = TX_TRY(open_lock_file(join_path(dir, name), true));
    // A second holder gets the would-block error passed on unchanged, so callers can tell it from
    // other failures.
    TX_TRY(lock_exclusive_in_turn(dir, file));
    return file;
}

}  // namespace tarnvex
