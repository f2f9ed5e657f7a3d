// The record of a running Nearby session, as other processes see it in `session.json` and in the
// panel state: who the viewer is, what was granted, and how far the network set-up has come.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_strict.h"
#include "platform/error.h"

namespace tarnvex {

// How far a session's network set-up has come, in order.
enum class Phase { Idle, Advertising, Connecting, Authenticated, Connected };

std::string_view phase_name(Phase p);

struct Live {
    Phase phase = Phase::Idle;
    // The initial TCP round-trip time in microseconds, once known.
    std::optional<std::uint32_t> tcp_us;

    bool operator==(const Live&) const = default;
};

struct Session {
    // 32 lower-case hexadecimal digits, drawn when the session opens.
    std::string id;
    // Empty until a viewer has authenticated.
    std::string peer;
    // The remembered viewer's id; none for a one-time invitation.
    std::optional<std::string> fingerprint;
    std::string state;
    std::string permissions;
    std::string cipher;
    Live network;

    bool operator==(const Session&) const = default;
};

// Compact JSON in the fixed key order; the append forms place the record inside another document.
void append_live_json(std::string& out, const Live& live);
std::string write_live_json(const Live& live);
void append_session_json(std::string& out, const Session& s);
std::string write_session_json(const Session& s);

// Strict readers: unknown keys are skipped, repeated and missing required keys are errors.
Result<Phase> phase_from_json(const json::Value& v);
Result<Live> live_from_json(const json::Value& v);
Result<Session> session_from_json(const json::Value& v);
Result<Live> read_live_json(std::string_view text);
Result<Session> read_session_json(std::string_view text);

}  // namespace tarnvex
