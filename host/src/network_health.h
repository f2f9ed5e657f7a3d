// Network health: whether a viewer on this network can reach the Nearby server, and if not, why,
// from the firewall configuration, the local interfaces and the session's phase, without touching
// the network. The host's `network-health` command and the panel run the same rules.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/session_record.h"
#include "host/src/lan.h"
#include "platform/error.h"

namespace tarnvex {

enum class RuleState { None, Found, Unknown };
enum class FirewallPolicy { Unknown, GroupPolicyOverride, InboundBlocked, LocalRulesApply };

struct FirewallReport {
    // "Private", "Domain off / Public", ...; empty when nothing is known.
    std::string profiles;
    // An enabled inbound allow rule for the host's TCP traffic.
    RuleState allow = RuleState::Unknown;
    // The same for a block rule; meaningful only when allow is not unknown.
    bool block = false;
    FirewallPolicy policy = FirewallPolicy::Unknown;

    bool operator==(const FirewallReport&) const = default;
};

enum class NetworkVerdict { Unknown, Restricted, Verified };

struct NetworkHealth {
    std::vector<std::string> lines;
    NetworkVerdict verdict = NetworkVerdict::Unknown;
};

// Firewall profile type bits, in the order their parts are listed.
inline constexpr long kProfileDomain = 1;
inline constexpr long kProfilePrivate = 2;
inline constexpr long kProfilePublic = 4;

enum class ProfileState { On, Off, Unknown };

struct ProfilesReading {
    // The parts joined by " / ".
    std::string text;
    // The active profiles whose firewall is on.
    long enabled_mask = 0;
};

// One part per active profile, in list order: "Private", "Private off" or "Private unknown".
template <class ReadEnabled>
ProfilesReading read_profiles(long active, ReadEnabled&& read_enabled) {
    ProfilesReading r;
    static constexpr std::pair<long, std::string_view> kProfiles[] = {
        {kProfileDomain, "Domain"}, {kProfilePrivate, "Private"}, {kProfilePublic, "Public"}};
    for (const auto& [bit, name] : kProfiles) {
        if (!(active & bit)) continue;
        if (!r.text.empty()) r.text += " / ";
        r.text += name;
        switch (static_cast<ProfileState>(read_enabled(bit))) {
            case ProfileState::On:
                r.enabled_mask |= bit;
                break;
            case ProfileState::Off:
                r.text += " off";
                break;
            case ProfileState::Unknown:
                r.text += " unknown";
                break;
        }
    }
    return r;
}

// A rule's application path names the executable: the same length, equal ignoring ASCII case.
bool rule_names_executable(std::string_view application, std::string_view executable);

// Reads the firewall through its COM objects for rules naming `executable`; every failure becomes
// an unknown value. Elsewhere than Windows every value is unknown.
FirewallReport query_firewall_for(const std::string& executable);
// The same for tarnvex-host.exe beside the running program.
FirewallReport query_firewall();

// The rule text ("Helper TCP allow rule found", ...).
std::string firewall_rule_text(const FirewallReport& r);
// The profiles, " · " and the rule text; the rule text alone without profiles.
std::string firewall_summary(const FirewallReport& r);
std::string_view verdict_name(NetworkVerdict v);
// "Network Health · " and the verdict's name.
std::string network_health_title(const NetworkHealth& h);

// The tunnel name rule: lower-cased in ASCII, a tunnel prefix or substring.
bool tunnel_name(std::string_view name);

// The rules over given sources (the interfaces as enumerated, or the enumeration's failure).
NetworkHealth build_network_health(const Live& live, const FirewallReport& firewall,
                                   const Result<std::vector<InterfaceAddress>>& interfaces);
// The rules over this machine's firewall and interfaces.
NetworkHealth build_network_health(const Live& live);

// The `network-health` text without its final line feed, for the given session progress.
std::string network_health_text(const NetworkHealth& health);

}  // namespace tarnvex
