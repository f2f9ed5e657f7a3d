/*
 * Picks the private IPv4 networks of this machine and decides whether a peer lies on one of them.
 * Interface entries are filtered into LanAddress values with a ready netmask, and the peer checks
 * compare masked addresses as 32-bit numbers. The functions keep no state, and the version of
 * is_lan_peer without a list enumerates the interfaces afresh.
 */
#include "host/src/lan.h"

namespace tarnvex {

std::uint32_t Ipv4::value() const {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
           std::uint32_t{octets[3]};
}

Ipv4 Ipv4::from_value(std::uint32_t v) {
    return Ipv4{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

std::string ipv4_text(Ipv4 a) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i) s += '.';
        s += std::to_string(a.octets[i]);
    }
    return s;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    Ipv4 a;
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned v = 0;
        // Stopping after three digits keeps v at 999 or less. A fourth digit is left unread and
        // then fails the dot check or the end check.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            v = v * 10 + static_cast<unsigned>(text[pos++] - '0');
        std::size_t len = pos - start;
        // Refuses an empty part, 256 and above, and a leading zero: 0 passes but 01 does not.
        if (len == 0 || v > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        a.octets[i] = static_cast<std::uint8_t>(v);
    }
    if (pos != text.size()) return std::nullopt;
    return a;
}

Ipv4 prefix_netmask(std::uint8_t prefix) {
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. For 24 the
    // last line shifts by 8 and gives 255.255.255.0.
    if (prefix == 0) return Ipv4{};
    if (prefix >= 32) return Ipv4::from_value(0xFFFFFFFFu);
    return Ipv4::from_value(~std::uint32_t{0} << (32 - prefix));
}

bool is_private_ipv4(Ipv4 a) {
    const auto& o = a.octets;
    return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

bool is_tunnel_type(std::uint32_t if_type) { return if_type == kIfTypePpp || if_type == kIfTypeTunnel; }

bool is_loopback(const InterfaceAddress& a) {
    if (!a.ipv6) return a.ipv4.octets[0] == 127;
    // Fifteen zero bytes followed by a 1 is the IPv6 loopback address ::1.
    for (std::size_t i = 0; i < 15; ++i)
        if (a.ipv6_address[i] != 0) return false;
    return a.ipv6_address[15] == 1;
}

Result<std::vector<LanAddress>> lan_addresses_from(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<LanAddress> out;
    for (const auto& i : interfaces) {
        // A prefix of 0 would give an empty mask, under which every private peer would seem to be
        // on this LAN.
        if (i.ipv6 || i.ipv4.octets[0] == 127 || !i.up || is_tunnel_type(i.type) || !is_private_ipv4(i.ipv4) ||
            i.prefix == 0 || i.prefix > 32)
            continue;
        out.push_back(LanAddress{i.broadcast, i.ipv4, prefix_netmask(i.prefix), i.prefix});
    }
    if (out.empty()) return fail(std::string(kNoPrivateLan));
    return out;
}

Result<std::vector<LanAddress>> lan_addresses() {
    auto interfaces = TX_TRY(enumerate_interfaces());
    return lan_addresses_from(interfaces);
}

bool same_lan_subnet(const LanAddress& lan, Ipv4 peer) {
    if (!is_private_ipv4(peer) || peer == lan.address) return false;
    if (lan.broadcast && peer == *lan.broadcast) return false;
    std::uint32_t mask = lan.netmask.value();
    return (peer.value() & mask) == (lan.address.value() & mask);
}

bool is_lan_peer(Ipv4 peer, std::uint16_t port, const Result<std::vector<LanAddress>>& lans) {
    // A failed LAN lookup counts as no LAN at all.
    if (port < 1024 || !lans) return false;
    for (const auto& lan : *lans)
        if (same_lan_subnet(lan, peer)) return true;
    return false;
}

bool is_lan_peer(Ipv4 peer, std::uint16_t port) {
    // Tested here as well so that a low port is refused without enumerating the interfaces.
    if (port < 1024) return false;
    return is_lan_peer(peer, port, lan_addresses());
}

std::optional<std::uint32_t> rtt_from_system(std::uint32_t value) {
    if (value == 0 || value == 0xFFFFFFFFu) return std::nullopt;
    return value;
}

}  // namespace tarnvex
