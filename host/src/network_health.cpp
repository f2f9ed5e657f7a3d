/*
 * Builds the network report, a verdict with lines of text, from the live session, the firewall
 * report and the local interfaces. The one-argument build_network_health gathers the last two and
 * passes them to the three-argument form, which queries nothing itself and so depends on its
 * inputs alone. An authenticated or connected session outranks any sign of restriction, and a
 * source that could not be read gives an "unknown" line instead of an error. network_health_text
 * then joins the title and the lines for display.
 */
#include "host/src/network_health.h"

#include <cstdio>

#include "platform/env.h"

namespace tarnvex {

namespace {

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 names pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string phase_line(const Live& live) {
    switch (live.phase) {
        case Phase::Idle:
            return "No active Nearby session";
        case Phase::Advertising:
            return "Discovery announced locally · Waiting for a viewer";
        case Phase::Connecting:
            return "Connecting to viewer · Waiting for authentication";
        case Phase::Authenticated:
        case Phase::Connected: {
            std::string line = live.phase == Phase::Authenticated ? "Viewer authenticated · Awaiting session start"
                                                                  : "Nearby connected · Viewer authenticated";
            // The time is in microseconds and shown in milliseconds with one decimal, so 12340
            // reads "12.3 ms". Without a measurement that part is left out.
            if (live.tcp_us) {
                char ms[32];
                std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(*live.tcp_us) / 1000.0);
                line += " · Initial TCP RTT ";
                line += ms;
                line += " ms";
            }
            return line;
        }
    }
    // Reached only by a value outside the enum, which is treated as idle.
    return "No active Nearby session";
}

std::string policy_line(FirewallPolicy p) {
    switch (p) {
        case FirewallPolicy::Unknown:
            return "Local policy unknown";
        case FirewallPolicy::GroupPolicyOverride:
            return "Group Policy overrides local changes";
        case FirewallPolicy::InboundBlocked:
            return "Windows restricts unsolicited inbound traffic";
        case FirewallPolicy::LocalRulesApply:
            return "Local rules can apply";
    }
    return "Local policy unknown";
}

}  // namespace

// Compares whole paths and ignores nothing but ASCII case, so the same file written with other
// separators or a short name does not match.
bool rule_names_executable(std::string_view application, std::string_view executable) {
    if (application.size() != executable.size()) return false;
    for (std::size_t i = 0; i < application.size(); ++i)
        if (ascii_lower(application[i]) != ascii_lower(executable[i])) return false;
    return true;
}

FirewallReport query_firewall() {
    auto self = own_executable_path();
    // Without the program's own path there is no folder to look in, and a default report is
    // returned.
    if (!self) return {};
    // The rules are looked up for the host program beside the running executable, which need not
    // be that program itself.
    return query_firewall_for(join_path(parent_path(*self), "tarnvex-host.exe"));
}

std::string firewall_rule_text(const FirewallReport& r) {
    switch (r.allow) {
        case RuleState::Unknown:
            // While the allow state is unknown, the block flag is not mentioned. The verdict in
            // build_network_health leaves it out in the same case.
            return "Helper TCP rules unknown";
        case RuleState::None:
            return r.block ? "Helper TCP block rule found" : "No matching Helper TCP rule found";
        case RuleState::Found:
            return r.block ? "Helper TCP allow and block rules found" : "Helper TCP allow rule found";
    }
    return "Helper TCP rules unknown";
}

std::string firewall_summary(const FirewallReport& r) {
    // Without profile names the separator is dropped too.
    if (r.profiles.empty()) return firewall_rule_text(r);
    return r.profiles + " · " + firewall_rule_text(r);
}

std::string_view verdict_name(NetworkVerdict v) {
    switch (v) {
        case NetworkVerdict::Unknown:
            return "Unknown";
        case NetworkVerdict::Restricted:
            return "Restricted";
        case NetworkVerdict::Verified:
            return "Verified";
    }
    return "Unknown";
}

std::string network_health_title(const NetworkHealth& h) {
    return "Network Health · " + std::string(verdict_name(h.verdict));
}

// Guesses from the name alone, ignoring ASCII case. "WG0" matches by its prefix and "Corp VPN" by
// a part of it, while "Ethernet" matches neither list. Short marks such as "wg" count only at the
// start, where a chance match is less likely.
bool tunnel_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = ascii_lower(c);
    for (std::string_view prefix : {"utun", "tun", "wg", "ppp", "tailscale", "ipsec", "tap"})
        if (lower.starts_with(prefix)) return true;
    for (std::string_view part : {"vpn", "wireguard", "globalprotect"})
        if (lower.find(part) != std::string::npos) return true;
    return false;
}

NetworkHealth build_network_health(const Live& live, const FirewallReport& firewall,
                                   const Result<std::vector<InterfaceAddress>>& interfaces) {
    NetworkHealth h;
    // A block rule counts only when the rules could be read; the two policies count on their own.
    bool restrictive = firewall.policy == FirewallPolicy::GroupPolicyOverride ||
                       firewall.policy == FirewallPolicy::InboundBlocked ||
                       (firewall.allow != RuleState::Unknown && firewall.block);
    h.lines.push_back(phase_line(live));
    h.lines.push_back("Windows Firewall · " + firewall_summary(firewall));
    h.lines.push_back(policy_line(firewall.policy));
    // Comes first because an authenticated viewer shows that the connection works, whatever the
    // firewall policy says.
    if (live.phase == Phase::Authenticated || live.phase == Phase::Connected)
        h.verdict = NetworkVerdict::Verified;
    else if (restrictive)
        h.verdict = NetworkVerdict::Restricted;

    // A failed listing says nothing about the LAN, so the verdict stays as it is.
    if (!interfaces) {
        h.lines.push_back("Local interfaces unknown");
    } else {
        bool tunnel = false;
        bool lan = false;
        for (const auto& a : *interfaces) {
            // Interfaces that are down or loopback cannot carry a session and count neither as
            // tunnel nor as LAN.
            if (!a.up || is_loopback(a)) continue;
            if (is_tunnel_type(a.type) || tunnel_name(a.name)) tunnel = true;
            // Only the interface type rules out a LAN here, not the name, so an adapter of
            // ordinary type with a name like "tap0" can count as both.
            if (!a.ipv6 && is_private_ipv4(a.ipv4) && a.prefix != 0 && !is_tunnel_type(a.type)) lan = true;
        }
        const char* tunnel_line =
            tunnel ? "Tunnel interface detected · VPN impact unknown" : "No obvious tunnel interface detected";
        if (!lan) {
            // Lowers an undecided verdict only: a session that is already verified stays verified
            // even when no LAN is found.
            if (h.verdict == NetworkVerdict::Unknown) h.verdict = NetworkVerdict::Restricted;
            h.lines.push_back("No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.");
        }
        h.lines.push_back(tunnel_line);
    }
    h.lines.push_back(
        "If the viewer cannot reach this PC, use Connect to viewer on a permitted network. For managed restrictions, "
        "contact IT.");
    return h;
}

NetworkHealth build_network_health(const Live& live) {
    FirewallReport firewall = query_firewall();
    auto interfaces = enumerate_interfaces();
    return build_network_health(live, firewall, interfaces);
}

// Puts the line break before each line, so the text does not end with one.
std::string network_health_text(const NetworkHealth& health) {
    std::string text = network_health_title(health);
    for (const auto& line : health.lines) {
        text += '\n';
        text += line;
    }
    return text;
}

}  // namespace tarnvex
