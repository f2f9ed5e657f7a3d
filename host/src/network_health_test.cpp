/*
 * Pins the network health rules down to their exact text. A table feeds session progress, a
 * firewall reading and an interface list into build_network_health, so this machine's own firewall
 * and adapters do not decide the outcome, and compares the verdict and the whole ordered list of
 * lines. Smaller tests cover the pieces under it: tunnel names, rule wording, profile text with
 * its mask, path matching and the title. The last test calls query_firewall itself and expects the
 * all-unknown report.
 */
#include "host/src/network_health.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// Closes the expected lines of every table case, whatever the verdict, so a change of wording is
// made here once.
const char* const kAdvice =
    "If the viewer cannot reach this PC, use Connect to viewer on a permitted network. For managed restrictions, "
    "contact IT.";

// Builds one interface entry with an IPv4 address. value() throws on text that does not parse, so
// a typo in a case ends the test instead of testing a wrong address.
InterfaceAddress iface(std::string name, std::uint32_t type, std::string_view addr, std::uint8_t prefix,
                       bool up = true) {
    InterfaceAddress a;
    a.name = std::move(name);
    a.type = type;
    a.up = up;
    a.ipv4 = parse_ipv4(addr).value();
    a.prefix = prefix;
    return a;
}

// Stands in several cases to show that a loopback address does not count as a LAN.
InterfaceAddress loopback() { return iface("Loopback Pseudo-Interface 1", kIfTypeLoopback, "127.0.0.1", 8); }
// The eligible LAN of the table: a private address on a Wi-Fi adapter that is up. Cases without it
// that could read their interfaces expect the "No eligible private IPv4 LAN" line.
InterfaceAddress wifi() { return iface("Wi-Fi", kIfTypeWifi, "192.168.1.23", 24); }

// Keeps one active profile with its firewall on, so that the cases using it differ in rules and
// policy alone.
FirewallReport private_on(RuleState allow, bool block, FirewallPolicy policy = FirewallPolicy::LocalRulesApply) {
    return FirewallReport{"Private", allow, block, policy};
}

struct Case {
    const char* name;
    Live live;
    FirewallReport firewall;
    // A failed enumeration and an empty list are different inputs: the failure leaves the verdict
    // Unknown, the empty list makes it Restricted.
    Result<std::vector<InterfaceAddress>> interfaces;
    NetworkVerdict verdict;
    std::vector<std::string> lines;
};

TEST(NetworkHealth, RulesTable) {
    std::vector<Case> cases;
    // Nothing here restricts the viewer and nothing proves that one got through, so the verdict
    // stays Unknown even with a usable LAN.
    cases.push_back({"idle, unknown firewall, a Wi-Fi LAN",
                     Live{},
                     FirewallReport{},
                     std::vector<InterfaceAddress>{loopback(), wifi()},
                     NetworkVerdict::Unknown,
                     {"No active Nearby session", "Windows Firewall · Helper TCP rules unknown", "Local policy unknown",
                      "No obvious tunnel interface detected", kAdvice}});
    // The block flag is set, but beside an unknown allow it has no meaning: neither the rule text
    // nor the verdict may show it.
    cases.push_back({"firewall off in the only profile: no rule read, not restrictive",
                     Live{Phase::Advertising, std::nullopt},
                     FirewallReport{"Private off", RuleState::Unknown, true, FirewallPolicy::LocalRulesApply},
                     std::vector<InterfaceAddress>{wifi()},
                     NetworkVerdict::Unknown,
                     {"Discovery announced locally · Waiting for a viewer",
                      "Windows Firewall · Private off · Helper TCP rules unknown", "Local rules can apply",
                      "No obvious tunnel interface detected", kAdvice}});
    // An authenticated viewer has already reached the host, which outweighs a rule that would
    // otherwise make the verdict Restricted. The rule is still listed. 1500 us divided by 1000
    // prints as 1.5 ms.
    cases.push_back({"connected at 1500 us wins over a block rule",
                     Live{Phase::Connected, 1500},
                     private_on(RuleState::Found, true),
                     std::vector<InterfaceAddress>{wifi()},
                     NetworkVerdict::Verified,
                     {"Nearby connected · Viewer authenticated · Initial TCP RTT 1.5 ms",
                      "Windows Firewall · Private · Helper TCP allow and block rules found", "Local rules can apply",
                      "No obvious tunnel interface detected", kAdvice}});
    // 1234 us is 1.234 ms and prints as 1.2. Authentication is enough for Verified; the session
    // need not have started.
    cases.push_back({"authenticated, RTT rounded to one decimal",
                     Live{Phase::Authenticated, 1234},
                     private_on(RuleState::Found, false),
                     std::vector<InterfaceAddress>{wifi()},
                     NetworkVerdict::Verified,
                     {"Viewer authenticated · Awaiting session start · Initial TCP RTT 1.2 ms",
                      "Windows Firewall · Private · Helper TCP allow rule found", "Local rules can apply",
                      "No obvious tunnel interface detected", kAdvice}});
    // Without a round-trip time its separator goes too, leaving no dangling dot. The missing LAN
    // is reported but does not lower Verified, so a line may warn while the verdict is good.
    cases.push_back({"authenticated without a round-trip time, no private LAN",
                     Live{Phase::Authenticated, std::nullopt},
                     private_on(RuleState::None, false),
                     std::vector<InterfaceAddress>{loopback()},
                     NetworkVerdict::Verified,
                     {"Viewer authenticated · Awaiting session start",
                      "Windows Firewall · Private · No matching Helper TCP rule found", "Local rules can apply",
                      "No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.",
                      "No obvious tunnel interface detected", kAdvice}});
    // The 900 us are present in the input and must not reach the text in this phase. With no
    // authentication to outweigh it, a block rule alone gives Restricted.
    cases.push_back({"connecting, RTT shown only once authenticated",
                     Live{Phase::Connecting, 900},
                     private_on(RuleState::None, true),
                     std::vector<InterfaceAddress>{wifi()},
                     NetworkVerdict::Restricted,
                     {"Connecting to viewer · Waiting for authentication",
                      "Windows Firewall · Private · Helper TCP block rule found", "Local rules can apply",
                      "No obvious tunnel interface detected", kAdvice}});
    cases.push_back({"no private IPv4: restricted, LAN line before the tunnel line",
                     Live{},
                     FirewallReport{},
                     std::vector<InterfaceAddress>{loopback(), iface("Ethernet", kIfTypeEthernet, "169.254.9.9", 16),
                                                   iface("Tailscale", kIfTypeTunnel, "100.101.102.103", 32)},
                     NetworkVerdict::Restricted,
                     {"No active Nearby session", "Windows Firewall · Helper TCP rules unknown", "Local policy unknown",
                      "No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.",
                      "Tunnel interface detected · VPN impact unknown", kAdvice}});
    // An empty list is a successful reading that found no LAN, so it restricts, and the tunnel
    // line can still say that none was seen.
    cases.push_back({"no interfaces at all",
                     Live{},
                     FirewallReport{},
                     std::vector<InterfaceAddress>{},
                     NetworkVerdict::Restricted,
                     {"No active Nearby session", "Windows Firewall · Helper TCP rules unknown", "Local policy unknown",
                      "No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.",
                      "No obvious tunnel interface detected", kAdvice}});
    // All three addresses are private, so the adapter must disqualify each: the first is down, the
    // second is a tunnel by type, the third is PPP. Corp and Dial have no telling names, so the
    // tunnel line here rests on the interface type.
    cases.push_back({"private addresses only on a down adapter and a tunnel",
                     Live{},
                     FirewallReport{},
                     std::vector<InterfaceAddress>{iface("Wi-Fi", kIfTypeWifi, "192.168.1.5", 24, false),
                                                   iface("Corp", kIfTypeTunnel, "10.20.0.4", 24),
                                                   iface("Dial", kIfTypePpp, "10.30.0.4", 24)},
                     NetworkVerdict::Restricted,
                     {"No active Nearby session", "Windows Firewall · Helper TCP rules unknown", "Local policy unknown",
                      "No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.",
                      "Tunnel interface detected · VPN impact unknown", kAdvice}});
    // The reverse of the previous case: the type is plain Ethernet and the name gives the tunnel
    // away. A tunnel beside a real LAN adds its line but does not restrict.
    cases.push_back({"a LAN beside an adapter named like a VPN",
                     Live{},
                     FirewallReport{},
                     std::vector<InterfaceAddress>{wifi(), iface("OpenVPN TAP", kIfTypeEthernet, "10.8.0.6", 24)},
                     NetworkVerdict::Unknown,
                     {"No active Nearby session", "Windows Firewall · Helper TCP rules unknown", "Local policy unknown",
                      "Tunnel interface detected · VPN impact unknown", kAdvice}});
    // wg0 would match by name and by type, tun-lo by name. Being down and being loopback must rule
    // them out before either match counts, or the tunnel line would appear.
    cases.push_back({"down tunnel and loopback named like a tunnel are skipped",
                     Live{},
                     FirewallReport{},
                     std::vector<InterfaceAddress>{wifi(), iface("wg0", kIfTypeTunnel, "10.7.0.1", 24, false),
                                                   iface("tun-lo", kIfTypeLoopback, "127.0.0.2", 8)},
                     NetworkVerdict::Unknown,
                     {"No active Nearby session", "Windows Firewall · Helper TCP rules unknown", "Local policy unknown",
                      "No obvious tunnel interface detected", kAdvice}});
    // One line replaces both the LAN and the tunnel line, since neither can be judged without a
    // list. The case also shows that the absence of an allow rule is not restrictive by itself.
    cases.push_back({"interfaces unreadable: no LAN or tunnel line, verdict untouched",
                     Live{},
                     FirewallReport{"Domain off / Public", RuleState::None, false, FirewallPolicy::Unknown},
                     std::unexpected(make_error("no list")),
                     NetworkVerdict::Unknown,
                     {"No active Nearby session",
                      "Windows Firewall · Domain off / Public · No matching Helper TCP rule found",
                      "Local policy unknown", "Local interfaces unknown", kAdvice}});
    // The rules are unknown and the LAN is fine, so the policy alone must produce Restricted.
    cases.push_back({"group policy override is restrictive",
                     Live{Phase::Advertising, std::nullopt},
                     private_on(RuleState::Unknown, false, FirewallPolicy::GroupPolicyOverride),
                     std::vector<InterfaceAddress>{wifi()},
                     NetworkVerdict::Restricted,
                     {"Discovery announced locally · Waiting for a viewer",
                      "Windows Firewall · Private · Helper TCP rules unknown", "Group Policy overrides local changes",
                      "No obvious tunnel interface detected", kAdvice}});
    // Restricted comes from the policy here. The block flag must stay out of the rule text, which
    // still reads as unknown.
    cases.push_back({"inbound blocked is restrictive, a block beside unknown rules is not counted",
                     Live{},
                     private_on(RuleState::Unknown, true, FirewallPolicy::InboundBlocked),
                     std::vector<InterfaceAddress>{wifi()},
                     NetworkVerdict::Restricted,
                     {"No active Nearby session", "Windows Firewall · Private · Helper TCP rules unknown",
                      "Windows restricts unsolicited inbound traffic", "No obvious tunnel interface detected",
                      kAdvice}});
    // The same input as the case before except for the policy. The verdict falls back to Unknown,
    // which proves that the ignored block flag was not what restricted it.
    cases.push_back({"block beside unknown rules alone is not restrictive",
                     Live{},
                     private_on(RuleState::Unknown, true),
                     std::vector<InterfaceAddress>{wifi()},
                     NetworkVerdict::Unknown,
                     {"No active Nearby session", "Windows Firewall · Private · Helper TCP rules unknown",
                      "Local rules can apply", "No obvious tunnel interface detected", kAdvice}});
    // The checks are EXPECT, so one wrong row does not hide the later ones, and the case name
    // tells which row failed.
    for (const auto& c : cases) {
        auto h = build_network_health(c.live, c.firewall, c.interfaces);
        EXPECT_EQ(h.verdict, c.verdict) << c.name;
        EXPECT_EQ(h.lines, c.lines) << c.name;
    }
}

TEST(NetworkHealth, TunnelNames) {
    // The mixed capitals check the case folding, and names such as "Corp VPN" and "NordVPN" check
    // that a match may sit inside the name, not just at its start.
    for (auto name : {"Tailscale", "tailscale0", "OpenVPN TAP-Windows6", "tunnel0", "utun3", "wg0", "WireGuard Tunnel",
                      "ppp0", "IPsec", "tap0", "GlobalProtect", "Corp VPN", "NordVPN"})
        EXPECT_TRUE(tunnel_name(name)) << name;
    // Virtual adapters such as bridge0 and vEthernet are not tunnels by name, and an empty name
    // matches nothing.
    for (auto name : {"Ethernet", "Wi-Fi", "eth0", "wlan0", "Local Area Connection", "bridge0", "vEthernet (WSL)", ""})
        EXPECT_FALSE(tunnel_name(name)) << name;
}

TEST(NetworkHealth, RuleTexts) {
    struct Row {
        RuleState allow;
        bool block;
        const char* text;
    };
    // Every pairing of the three allow states with the block flag. Both Unknown rows give the same
    // text, because the flag counts only once the rules were read.
    for (auto [allow, block, text] : {Row{RuleState::Unknown, false, "Helper TCP rules unknown"},
                                      Row{RuleState::Unknown, true, "Helper TCP rules unknown"},
                                      Row{RuleState::None, false, "No matching Helper TCP rule found"},
                                      Row{RuleState::None, true, "Helper TCP block rule found"},
                                      Row{RuleState::Found, false, "Helper TCP allow rule found"},
                                      Row{RuleState::Found, true, "Helper TCP allow and block rules found"}}) {
        // With no profiles the summary must equal the bare rule text, without a leading separator.
        FirewallReport r{"", allow, block, FirewallPolicy::Unknown};
        EXPECT_EQ(firewall_rule_text(r), text);
        EXPECT_EQ(firewall_summary(r), text);
        r.profiles = "Domain / Private";
        EXPECT_EQ(firewall_summary(r), std::string("Domain / Private · ") + text);
    }
}

TEST(NetworkHealth, ProfilesInListOrder) {
    std::map<long, ProfileState> states = {{kProfileDomain, ProfileState::Off},
                                           {kProfilePrivate, ProfileState::Unknown},
                                           {kProfilePublic, ProfileState::On}};
    // at() throws for a bit outside the map, so a request for bit 8 below would fail the test.
    // Indexing with [] would quietly insert a zero state, which is On.
    auto read = [&](long bit) { return states.at(bit); };
    // The text follows the fixed profile order, not the order written here. Only Public is On, so
    // the mask is 4: an unknown state is not counted as enabled.
    auto all = read_profiles(kProfilePublic | kProfileDomain | kProfilePrivate, read);
    EXPECT_EQ(all.text, "Domain off / Private unknown / Public");
    EXPECT_EQ(all.enabled_mask, kProfilePublic);
    auto two = read_profiles(kProfileDomain | kProfilePublic, read);
    EXPECT_EQ(two.text, "Domain off / Public");
    // No active profile gives empty text, which the summary takes as "no profiles known".
    auto none = read_profiles(0, read);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.enabled_mask, 0);
    states[kProfilePrivate] = ProfileState::On;
    // The mask is 2 + 4 + 8 = 14. Bit 8 belongs to no listed profile, so it is neither read nor
    // named, and the enabled mask is 6.
    auto both = read_profiles(kProfilePrivate | kProfilePublic | 8, read);
    EXPECT_EQ(both.text, "Private / Public");
    EXPECT_EQ(both.enabled_mask, kProfilePrivate | kProfilePublic);
}

TEST(NetworkHealth, RuleApplicationMatch) {
    const std::string exe = "C:\\Program Files\\Quenmark\\tarnvex-host.exe";
    EXPECT_TRUE(rule_names_executable(exe, exe));
    EXPECT_TRUE(rule_names_executable("c:\\program files\\QUENMARK\\Tarnvex-Host.EXE", exe));
    // The match compares text and does not resolve paths, so a short 8.3 name fails even where it
    // would lead to the same file.
    EXPECT_FALSE(rule_names_executable("C:\\PROGRA~1\\Quenmark\\tarnvex-host.exe", exe));
    // One trailing space changes the length, which is enough to fail: nothing is trimmed.
    EXPECT_FALSE(rule_names_executable("C:\\Program Files\\Quenmark\\tarnvex-host.exe ", exe));
    EXPECT_FALSE(rule_names_executable("", exe));
    // The length is equal here, so this checks that a slash and a backslash are not treated as the
    // same character.
    EXPECT_FALSE(rule_names_executable("C:/Program Files/Quenmark/tarnvex-host.exe", exe));
    // Only ASCII letters fold: "É" and "é" differ.
    EXPECT_FALSE(rule_names_executable("C:\\Caf\xc3\x89\\tarnvex-host.exe", "C:\\Caf\xc3\xa9\\tarnvex-host.exe"));
}

TEST(NetworkHealth, TextForm) {
    NetworkHealth h{{"one", "two"}, NetworkVerdict::Restricted};
    EXPECT_EQ(network_health_title(h), "Network Health · Restricted");
    // Each line is preceded by a line feed rather than followed by one, so the text ends without
    // it.
    EXPECT_EQ(network_health_text(h), "Network Health · Restricted\none\ntwo");
    EXPECT_EQ(verdict_name(NetworkVerdict::Unknown), "Unknown");
    EXPECT_EQ(verdict_name(NetworkVerdict::Verified), "Verified");
}

TEST(NetworkHealth, FirewallQueryWithoutFirewallIsUnknown) {
    // Linux has no firewall to read and Wine's COM objects are missing; real Windows answers.
#ifdef _WIN32
    if (!test::running_under_wine()) GTEST_SKIP() << "reads the real firewall";
#endif
    FirewallReport r = query_firewall();
    // The defaults of FirewallReport are its unknown values, so one comparison checks every field.
    EXPECT_EQ(r, FirewallReport{});
    EXPECT_EQ(firewall_summary(r), "Helper TCP rules unknown");
}

}  // namespace
}  // namespace tarnvex
