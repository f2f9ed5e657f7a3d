/*
 * Reads the stored port text, trims whitespace and checks it. A missing file gives the default,
 * but an empty or invalid one is an error.
 */
#include "host/src/nearby_port.h"

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

Result<std::uint16_t> parse_port(std::string_view text) {
    auto refuse = [] { return fail("Use a TCP port from 1024 to 65535."); };
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return refuse();
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return refuse();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps long input from overflowing: value is at most 65535
        // before a step, so at most 655359 after it. For "70000" the last digit takes 7000 to
        // 70000, which is refused.
        if (value > 65535) return refuse();
    }
    if (value < 1024) return refuse();
    return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> nearby_port() {
    auto dir = TX_TRY(open_state_dir());
    auto text = read_file(join_path(dir, "nearby-port"), 4096);
    if (!text) {
        if (is_not_found(text.error())) return kDefaultNearbyPort;
        return fail(text.error());
    }
    std::string_view v = *text;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    return parse_port(v);
}

}  // namespace tarnvex
