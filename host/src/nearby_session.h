// The files through which other processes see a running Nearby invitation: `nearby.lock` held for
// its whole life, `session.json` rewritten on each state change, `disconnect.json` written by
// whoever asks it to end, and the audit list `nearby-audit.json` under `audit.lock`.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/session_record.h"
#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

inline constexpr std::string_view kNearbyLockName = "nearby.lock";
inline constexpr std::string_view kAuditLockName = "audit.lock";
inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kDisconnectFileName = "disconnect.json";
inline constexpr std::string_view kAuditFileName = "nearby-audit.json";
inline constexpr std::size_t kMaxAuditEntries = 256;

inline constexpr std::string_view kNearbyBusy = "Stop the current Nearby invitation or session first.";
inline constexpr std::string_view kSessionChanged = "Session has changed";

// Owner of `nearby.lock` and `session.json` for one invitation. Ending it (explicitly with
// end_session, or when it goes) audits the end, removes the session files and unlocks.
class SessionGuard {
public:
    SessionGuard(SessionGuard&& o) noexcept;
    SessionGuard& operator=(SessionGuard&& o) noexcept;
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    ~SessionGuard();

    const std::string& dir() const { return dir_; }
    // The record the next set_session_state writes; callers fill peer, permissions and the rest.
    Session& session() { return session_; }
    const Session& session() const { return session_; }
    bool ended() const { return !lock_.valid(); }

private:
    friend Result<SessionGuard> open_session(const std::string& dir, bool preapproved);
    friend void end_session(SessionGuard& guard);
    SessionGuard(std::string dir, Session session, FileHandle lock)
        : dir_(std::move(dir)), session_(std::move(session)), lock_(std::move(lock)) {}

    std::string dir_;
    Session session_;
    FileHandle lock_;
};

// Opens and locks `nearby.lock` exclusively without waiting. An open error is returned as it is;
// a failed attempt gives check_nearby_free's error.
Result<FileHandle> lock_nearby(const std::string& dir);
// "Stop the current Nearby invitation or session first."; the failure itself is dropped.
Error check_nearby_free(const Error& lock_failure);

// Takes the lock, draws the id and writes the first state ("Preapproved invitation" or
// "Invitation open"). A failure ends the guard and is returned.
Result<SessionGuard> open_session(const std::string& dir, bool preapproved);
// Writes the record with the new state, then audits the state as an event.
Status set_session_state(SessionGuard& guard, std::string_view state);
// The five-field entry: event, peer, fingerprint, permissions, cipher.
Status audit_session_event(const SessionGuard& guard, std::string_view event);

struct SessionPaths {
    std::string disconnect_file;
    std::string id;
};
// What the disconnect watcher needs.
SessionPaths session_paths(const SessionGuard& guard);

// Audits "Disconnected" (state "Connected") or "Invitation closed", removes `session.json` and
// `disconnect.json` and unlocks. Failures are ignored; a second call does nothing.
void end_session(SessionGuard& guard);

// The running invitation's record as other processes see it; none when nobody holds
// `nearby.lock`, or when its holder has not written (or has already removed) `session.json`.
Result<std::optional<Session>> current_session(const std::string& dir);
// Asks the running invitation to end, when its id is exactly `id`; else "Session has changed".
Status disconnect_session(const std::string& dir, std::string_view id);

// Puts one line at the front of the audit list, keeping at most 256. A file that cannot be read as
// the list is moved aside under a new name, and a new list is started.
Status append_audit(const std::string& dir, std::string_view entry);
// The audit list, newest first; a missing file is the empty list.
Result<std::vector<std::string>> read_audit(const std::string& dir);

// "2026-03-07 09:05:07 UTC   " followed by the entry.
std::string format_audit_line(std::chrono::system_clock::time_point when, std::string_view entry);
// The list in its file form: a compact JSON array of strings.
std::string write_audit_json(const std::vector<std::string>& entries);
Result<std::vector<std::string>> read_audit_json(std::string_view text);

}  // namespace tarnvex
