// The panel's reading of the host status that `--panel-state` prints: lookups with the fallbacks
// the screen and the actions use, JSON equality, and the lenient reading of a session's network
// progress.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_strict.h"
#include "common/session_record.h"

namespace tarnvex::panel {

inline constexpr std::string_view kUnavailable = "Unavailable";

// A member of an object by exact name; null for a missing member or a value that is no object.
const json::Value* member(const json::Value& v, std::string_view key);
// The member as a text, or none when it is missing or of another type.
std::optional<std::string> text_member(const json::Value& v, std::string_view key);
std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback);
// True only for the boolean true.
bool flag(const json::Value& v, std::string_view key);
// Exactly the boolean false.
bool is_false(const json::Value& v, std::string_view key);
// Entry i of `permissions`; off when absent or not a boolean.
bool permission(const json::Value& status, std::size_t index);

// The `session` member; a null value when it is missing.
json::Value session_of(const json::Value& status);
bool has_session(const json::Value& status);

// null equals null; numbers only of the same kind; objects in any member order.
bool values_equal(const json::Value& a, const json::Value& b);

// The agent is stopped, the desktop idle, no file receiver and no session.
bool maintenance_allowed(const json::Value& status);

// A session's `network` member as Live (an object, or a list of at most phase and tcp_us); none
// when it cannot be read.
std::optional<Live> read_live(const json::Value& network);
// The Live of a session value: Idle without a round-trip time when there is no session or its
// `network` is missing or unreadable.
Live live_of_session(const json::Value& session);

}  // namespace tarnvex::panel
