// Where Nearby invitations may live: the machine's private IPv4 LANs, whether a peer lies on one
// of them, and the round-trip time of a connected TCP socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tarnvex {

struct Ipv4 {
    std::array<std::uint8_t, 4> octets{};

    // The address as a number, first octet highest.
    std::uint32_t value() const;
    static Ipv4 from_value(std::uint32_t v);
    bool operator==(const Ipv4&) const = default;
};

// Dotted decimal.
std::string ipv4_text(Ipv4 a);
// Strict dotted decimal: four numbers 0-255 without leading zeros or anything else.
std::optional<Ipv4> parse_ipv4(std::string_view text);
// The mask of a prefix length (0 to 32).
Ipv4 prefix_netmask(std::uint8_t prefix);

// 10/8, 172.16/12 and 192.168/16.
bool is_private_ipv4(Ipv4 a);

// One private IPv4 interface address.
struct LanAddress {
    std::optional<Ipv4> broadcast;
    Ipv4 address;
    Ipv4 netmask;
    // Never 0 in a LanAddress.
    std::uint8_t prefix = 0;

    bool operator==(const LanAddress&) const = default;
};

// Interface types (the IANA ifType numbers that Windows reports).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWifi = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// One address of one network interface, as the system reports it.
struct InterfaceAddress {
    std::string name;
    std::uint32_t type = kIfTypeOther;
    // Operationally up.
    bool up = false;
    bool ipv6 = false;
    // The address when it is IPv4.
    Ipv4 ipv4;
    // The address when it is IPv6.
    std::array<std::uint8_t, 16> ipv6_address{};
    std::uint8_t prefix = 0;
    std::optional<Ipv4> broadcast;
};

bool is_tunnel_type(std::uint32_t if_type);
bool is_loopback(const InterfaceAddress& a);

// Every address of every interface, in the order the system reports them.
Result<std::vector<InterfaceAddress>> enumerate_interfaces();

inline constexpr std::string_view kNoPrivateLan = "Connect to a private Wi-Fi or Ethernet network first.";

// The entries that may accept an invitation: IPv4, not 127/8, up, neither PPP nor tunnel,
// private, prefix not 0; in the given order. None passing gives kNoPrivateLan.
Result<std::vector<LanAddress>> lan_addresses_from(const std::vector<InterfaceAddress>& interfaces);
// The same over the machine's interfaces; an enumeration failure is returned as it is.
Result<std::vector<LanAddress>> lan_addresses();

// The peer is private, not the LAN's own or broadcast address, and inside its subnet.
bool same_lan_subnet(const LanAddress& lan, Ipv4 peer);
// A peer worth a direct route: a port from 1024 and a subnet shared with one of the LANs.
bool is_lan_peer(Ipv4 peer, std::uint16_t port, const Result<std::vector<LanAddress>>& lans);
bool is_lan_peer(Ipv4 peer, std::uint16_t port);

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// The smoothed round-trip time the system keeps for a connected TCP socket, in microseconds;
// none when the system does not say (or says 0 or the all-ones value).
std::optional<std::uint32_t> tcp_rtt_us(NativeSocket socket);
// The shared reading of the value the system gave.
std::optional<std::uint32_t> rtt_from_system(std::uint32_t value);

}  // namespace tarnvex
