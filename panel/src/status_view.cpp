/*
 * Answers the panel's questions about a parsed host status and copes with input of any shape: a
 * missing or mistyped member yields null, none, false or the caller's fallback. Lookups by name go
 * through member(), and the typed readers add their check on top. The equality test walks two
 * values side by side, while the network reader turns a session's progress into a Live or rejects
 * it whole. The functions keep no state and do not change the values they are given.
 */
#include "panel/src/status_view.h"

#include <cstdlib>
#include <variant>

namespace tarnvex::panel {

// The pointer leads into v and is good only as long as v lives unchanged.
const json::Value* member(const json::Value& v, std::string_view key) {
    const auto* obj = v.object();
    if (!obj) return nullptr;
    for (const auto& [name, value] : *obj) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (!m || !m->string()) return std::nullopt;
    return *m->string();
}

std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback) {
    auto t = text_member(v, key);
    return t ? *t : std::string(fallback);
}

bool flag(const json::Value& v, std::string_view key) {
    const auto* m = member(v, key);
    const bool* b = m ? std::get_if<bool>(&m->data) : nullptr;
    return b && *b;
}

// Not the opposite of flag(): for a missing member or a number such as 0 both return false.
bool is_false(const json::Value& v, std::string_view key) {
    const auto* m = member(v, key);
    const bool* b = m ? std::get_if<bool>(&m->data) : nullptr;
    return b && !*b;
}

bool permission(const json::Value& status, std::size_t index) {
    const auto* m = member(status, "permissions");
    const auto* arr = m ? m->array() : nullptr;
    if (!arr || index >= arr->size()) return false;
    const bool* b = std::get_if<bool>(&(*arr)[index].data);
    return b && *b;
}

// Returns a copy, so the result stays usable after the status has been replaced.
json::Value session_of(const json::Value& status) {
    const auto* m = member(status, "session");
    return m ? *m : json::Value{};
}

bool has_session(const json::Value& status) {
    const auto* m = member(status, "session");
    return m && !m->is_null();
}

namespace {

// Different spellings of one value are equal: "1.0" and "1.00", or "1e2" and "100.0".
bool numbers_equal(const json::OtherNumber& a, const json::OtherNumber& b) {
    if (a.text == b.text) return true;
    // Both are floating numbers in the reader's eyes; compare their values.
    char* end_a = nullptr;
    char* end_b = nullptr;
    double x = std::strtod(a.text.c_str(), &end_a);
    double y = std::strtod(b.text.c_str(), &end_b);
    // Both texts must be read to their end, so a number understood only in part never counts as
    // equal.
    return *end_a == '\0' && *end_b == '\0' && x == y;
}

}  // namespace

bool values_equal(const json::Value& a, const json::Value& b) {
    // Different kinds end here, so 1 and 1.0 are unequal. It also guarantees that the std::get
    // below finds the same type in b.
    if (a.data.index() != b.data.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const auto& y = std::get<T>(b.data);
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return true;
            } else if constexpr (std::is_same_v<T, json::OtherNumber>) {
                return numbers_equal(x, y);
            } else if constexpr (std::is_same_v<T, json::Array>) {
                if (x.size() != y.size()) return false;
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (!values_equal(x[i], y[i])) return false;
                }
                return true;
            } else if constexpr (std::is_same_v<T, json::Object>) {
                // With unique names, equal sizes and a match in b for each name leave no room for
                // an extra member in b.
                if (x.size() != y.size()) return false;
                for (const auto& [name, value] : x) {
                    const json::Value* other = member(b, name);
                    if (!other || !values_equal(value, *other)) return false;
                }
                return true;
            } else {
                return x == y;
            }
        },
        a.data);
}

// A missing text compares unequal to any word, so an incomplete status refuses maintenance.
bool maintenance_allowed(const json::Value& status) {
    return text_member(status, "agent") == "Stopped" && text_member(status, "desktop") == "Idle" &&
           is_false(status, "files") && !has_session(status);
}

namespace {

// False when the value is there but no null or unsigned 32-bit integer.
bool read_tcp_us(const json::Value* v, Live& live) {
    // Absent and null both succeed and leave the time unset.
    if (!v || v->is_null()) return true;
    auto n = json::to_int<std::uint32_t>(*v, "tcp_us");
    if (!n) return false;
    live.tcp_us = *n;
    return true;
}

}  // namespace

std::optional<Live> read_live(const json::Value& network) {
    const json::Value* phase = nullptr;
    const json::Value* tcp = nullptr;
    if (network.object()) {
        phase = member(network, "phase");
        tcp = member(network, "tcp_us");
    } else if (const auto* arr = network.array()) {
        // The list form goes by position, phase first and then time; a shorter list leaves the
        // rest at its defaults.
        if (arr->size() > 2) return std::nullopt;
        if (arr->size() > 0) phase = &(*arr)[0];
        if (arr->size() > 1) tcp = &(*arr)[1];
    } else {
        return std::nullopt;
    }
    Live live;
    if (phase) {
        auto p = phase_from_json(*phase);
        // One unreadable part rejects the whole, so a caller never gets a phase and time that are
        // half default.
        if (!p) return std::nullopt;
        live.phase = *p;
    }
    if (!read_tcp_us(tcp, live)) return std::nullopt;
    return live;
}

Live live_of_session(const json::Value& session) {
    const auto* network = member(session, "network");
    if (!network) return Live{};
    return read_live(*network).value_or(Live{});
}

}  // namespace tarnvex::panel
