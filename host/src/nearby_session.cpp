#include "host/src/nearby_session.h"

#include <cstdio>

#include "common/json_strict.h"
#include "host/src/locks.h"
#include "platform/env.h"
#include "platform/lock.h"
#include "platform/random.h"

namespace tarnvex {

namespace {

std::string path_in(const std::string& dir, std::string_view name) { return join_path(dir, name); }

// Two-digit and four-digit fields of the audit clock.
std::string digits(long value, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*ld", width, value);
    return buf;
}

// The UTC date and time as "YYYY-MM-DD HH:MM:SS", and a compact form for file names.
struct UtcParts {
    long year, month, day, hour, minute, second;
};

UtcParts utc_parts(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto secs = floor<seconds>(when);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss<seconds> tod{secs - day};
    return {static_cast<int>(ymd.year()), static_cast<long>(static_cast<unsigned>(ymd.month())),
            static_cast<long>(static_cast<unsigned>(ymd.day())), static_cast<long>(tod.hours().count()),
            static_cast<long>(tod.minutes().count()), static_cast<long>(tod.seconds().count())};
}

// Moves an audit file that cannot be read as the list out of the way, never over another file, so
// that its lines stay for the user to look at.
Status move_audit_aside(const std::string& dir) {
    UtcParts t = utc_parts(std::chrono::system_clock::now());
    std::string base = std::string(kAuditFileName) + ".unreadable-" + digits(t.year, 4) + digits(t.month, 2) +
                       digits(t.day, 2) + "T" + digits(t.hour, 2) + digits(t.minute, 2) + digits(t.second, 2) + "Z";
    std::string name = base;
    for (int attempt = 0;; ++attempt) {
        auto moved = rename_no_replace(path_in(dir, kAuditFileName), path_in(dir, name));
        if (moved) return {};
        if (!is_already_exists(moved.error()) || attempt >= 8)
            return fail(with_context(std::move(moved.error()), "Could not move the unreadable audit list aside"));
        // Another list was set aside in the same second: add a random part.
        name = base + "-" + TX_TRY(temp_file_name()).substr(4);
    }
}

// The list's file content, none when there is no file.
Result<std::optional<std::string>> read_audit_text(const std::string& dir) {
    auto text = read_file(path_in(dir, kAuditFileName));
    if (!text) {
        if (is_not_found(text.error())) return std::optional<std::string>();
        return fail(std::move(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

// ---- The guard ---------------------------------------------------------------------------------

SessionGuard::SessionGuard(SessionGuard&& o) noexcept
    : dir_(std::move(o.dir_)), session_(std::move(o.session_)), lock_(std::move(o.lock_)) {}

SessionGuard& SessionGuard::operator=(SessionGuard&& o) noexcept {
    if (this != &o) {
        end_session(*this);
        dir_ = std::move(o.dir_);
        session_ = std::move(o.session_);
        lock_ = std::move(o.lock_);
    }
    return *this;
}

SessionGuard::~SessionGuard() { end_session(*this); }

Error check_nearby_free(const Error&) { return make_error(std::string(kNearbyBusy)); }

Result<FileHandle> lock_nearby(const std::string& dir) {
    auto file = TX_TRY(open_lock_file(path_in(dir, kNearbyLockName), true));
    if (auto locked = lock_exclusive_in_turn(dir, file); !locked) return fail(check_nearby_free(locked.error()));
    return file;
}

Result<SessionGuard> open_session(const std::string& dir, bool preapproved) {
    auto lock = TX_TRY(lock_nearby(dir));
    Session s;
    s.id = TX_TRY(random_hex(16));
    SessionGuard guard(dir, std::move(s), std::move(lock));
    auto first = set_session_state(guard, preapproved ? "Preapproved invitation" : "Invitation open");
    if (!first) {
        end_session(guard);
        return fail(std::move(first.error()));
    }
    return guard;
}

Status set_session_state(SessionGuard& guard, std::string_view state) {
    guard.session().state = std::string(state);
    TX_TRY(write_file_replacing(guard.dir(), kSessionFileName, write_session_json(guard.session())));
    return audit_session_event(guard, state);
}

Status audit_session_event(const SessionGuard& guard, std::string_view event) {
    const Session& s = guard.session();
    std::string entry(event);
    entry += "  " + s.peer;
    entry += "  ";
    if (s.fingerprint) entry += *s.fingerprint;
    entry += "  " + s.permissions;
    entry += "  " + s.cipher;
    return append_audit(guard.dir(), entry);
}

SessionPaths session_paths(const SessionGuard& guard) {
    return {path_in(guard.dir(), kDisconnectFileName), guard.session().id};
}

void end_session(SessionGuard& guard) {
    if (guard.ended()) return;
    (void)audit_session_event(guard, guard.session().state == "Connected" ? "Disconnected" : "Invitation closed");
    (void)delete_file(path_in(guard.dir(), kSessionFileName));
    (void)delete_file(path_in(guard.dir(), kDisconnectFileName));
    (void)unlock_file(guard.lock_);
    guard.lock_.close();
}

// ---- Readers and the disconnect request --------------------------------------------------------

Result<std::optional<Session>> current_session(const std::string& dir) {
    // The probe opens without creating, and takes its turn so that an invitation starting at
    // this instant never mistakes the test lock for a running invitation.
    bool running = TX_TRY(probe_lock(dir, kNearbyLockName, true));
    if (!running) return std::optional<Session>();
    auto text = read_file(path_in(dir, kSessionFileName));
    if (!text) {
        // Held but no file: the holder is just starting or just ending.
        if (is_not_found(text.error())) return std::optional<Session>();
        return fail(with_context(std::move(text.error()), "Could not read session.json"));
    }
    auto session = read_session_json(*text);
    if (!session) return fail(with_context(std::move(session.error()), "Could not read session.json"));
    return std::optional<Session>(std::move(*session));
}

Status disconnect_session(const std::string& dir, std::string_view id) {
    auto session = TX_TRY(current_session(dir));
    if (!session || session->id != id) return fail(std::string(kSessionChanged));
    return write_file_replacing(dir, kDisconnectFileName, json::quote(id));
}

// ---- The audit list ----------------------------------------------------------------------------

std::string format_audit_line(std::chrono::system_clock::time_point when, std::string_view entry) {
    UtcParts t = utc_parts(when);
    std::string line = digits(t.year, 4) + "-" + digits(t.month, 2) + "-" + digits(t.day, 2) + " " +
                       digits(t.hour, 2) + ":" + digits(t.minute, 2) + ":" + digits(t.second, 2) + " UTC   ";
    line += entry;
    return line;
}

std::string write_audit_json(const std::vector<std::string>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, entries[i]);
    }
    out += ']';
    return out;
}

Result<std::vector<std::string>> read_audit_json(std::string_view text) {
    auto value = TX_TRY(json::parse(text));
    const json::Array* list = value.array();
    if (!list) return fail("expected a list of texts, found " + json::describe(value));
    std::vector<std::string> entries;
    entries.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string* s = (*list)[i].string();
        if (!s) return fail("expected a text at position " + std::to_string(i) + ", found " + json::describe((*list)[i]));
        entries.push_back(*s);
    }
    return entries;
}

Result<std::vector<std::string>> read_audit(const std::string& dir) {
    auto text = TX_TRY(read_audit_text(dir));
    if (!text) return std::vector<std::string>();
    auto entries = read_audit_json(*text);
    if (!entries) return fail(with_context(std::move(entries.error()), "Could not read nearby-audit.json"));
    return entries;
}

Status append_audit(const std::string& dir, std::string_view entry) {
    auto lock = TX_TRY(open_lock_file(path_in(dir, kAuditLockName), true));
    TX_TRY(lock_file(lock, LockMode::Exclusive, true));
    std::vector<std::string> entries;
    bool unreadable = false;
    if (auto text = read_file(path_in(dir, kAuditFileName)); text) {
        auto read = read_audit_json(*text);
        if (read)
            entries = std::move(*read);
        else
            unreadable = true;
    } else if (!is_not_found(text.error())) {
        // Errors of the system stay errors; only a file far beyond any list (no system code) is
        // content that cannot be the list.
        if (text.error().os_code) return fail(std::move(text.error()));
        unreadable = true;
    }
    // A damaged list must not stop every later invitation; keep it under another name.
    if (unreadable) TX_TRY(move_audit_aside(dir));
    entries.insert(entries.begin(), format_audit_line(std::chrono::system_clock::now(), entry));
    if (entries.size() > kMaxAuditEntries) entries.resize(kMaxAuditEntries);
    // Closing the lock file at the end releases the lock.
    return write_file_replacing(dir, kAuditFileName, write_audit_json(entries));
}

}  // namespace tarnvex
