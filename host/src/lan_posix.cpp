// Linux: getifaddrs for the addresses, /sys/class/net/NAME/type for the kind of link, TCP_INFO
// for the round-trip time.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <bit>
#include <cstddef>
#include <cstring>

#include "host/src/lan.h"
#include "platform/files.h"

namespace tarnvex {

namespace {

// ARPHRD_* link types to the interface types Windows reports.
std::uint32_t if_type_of(std::string_view name) {
    // An IPv4 alias label ("eth0:1") names the address, not the link.
    std::string link(name.substr(0, name.find(':')));
    // The name becomes part of a path, so an empty name, a slash or a dot entry is answered as
    // "other" before a file is opened. "eth0:1" has already been cut to "eth0" here.
    if (link.empty() || link.find('/') != std::string::npos || link == "." || link == "..") return kIfTypeOther;
    auto text = read_file("/sys/class/net/" + link + "/type", 64);
    if (!text) return kIfTypeOther;
    unsigned long v = 0;
    bool digits = false;
    // Reading stops at the first character that is not a digit, so "772\n" gives 772.
    for (char c : *text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned long>(c - '0');
        digits = true;
        // Checked after each digit, so v cannot overflow however long the text is.
        if (v > 0xFFFF) return kIfTypeOther;
    }
    if (!digits) return kIfTypeOther;
    switch (v) {
        case 1:  // ether (Wi-Fi too)
            return kIfTypeEthernet;
        case 772:  // loopback
            return kIfTypeLoopback;
        case 512:  // ppp
            return kIfTypePpp;
        case 768:    // ipip
        case 769:    // ip6 in ip6
        case 776:    // sit
        case 778:    // gre
        case 823:    // ip6gre
        case 65534:  // none: tun, WireGuard
            return kIfTypeTunnel;
        default:
            return kIfTypeOther;
    }
}

std::uint8_t leading_ones(const std::uint8_t* bytes, std::size_t n) {
    unsigned count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned ones = static_cast<unsigned>(std::countl_one(bytes[i]));
        count += ones;
        if (ones < 8) break;
    }
    return static_cast<std::uint8_t>(count);
}

// Reads the address as a sockaddr_in without looking at its family. The octets stay in network
// order, so the first one written in dotted text is at index 0.
Ipv4 ipv4_of(const sockaddr* sa) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    Ipv4 a;
    std::memcpy(a.octets.data(), &in->sin_addr, 4);
    return a;
}

}  // namespace

Result<std::vector<InterfaceAddress>> enumerate_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(with_context(last_os_error(), "cannot list the network interfaces"));
    std::vector<InterfaceAddress> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address can be listed with a null ifa_addr, which must be
        // skipped before the family is read.
        if (!i->ifa_addr || !i->ifa_name) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress a;
        a.name = i->ifa_name;
        a.type = if_type_of(a.name);
        // IFF_UP alone only says the interface is enabled; IFF_RUNNING is also needed, so an
        // Ethernet port with no cable does not count as up.
        a.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        if (family == AF_INET) {
            a.ipv4 = ipv4_of(i->ifa_addr);
            if (i->ifa_netmask) {
                Ipv4 mask = ipv4_of(i->ifa_netmask);
                a.prefix = leading_ones(mask.octets.data(), 4);
            }
            // ifa_broadaddr shares its storage with the peer address of a point-to-point link, so
            // the flag decides whether it may be read as a broadcast address.
            if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
                // Without a configured broadcast address the C library reports the address itself.
                Ipv4 b = ipv4_of(i->ifa_broadaddr);
                if (b != a.ipv4 && b != Ipv4{}) a.broadcast = b;
            }
        } else {
            a.ipv6 = true;
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::memcpy(a.ipv6_address.data(), &in6->sin6_addr, 16);
            if (i->ifa_netmask) {
                const auto* m6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
                a.prefix = leading_ones(reinterpret_cast<const std::uint8_t*>(&m6->sin6_addr), 16);
            }
        }
        out.push_back(std::move(a));
    }
    // The entries in out hold copies of the names and addresses, so the list can go now.
    freeifaddrs(list);
    return out;
}

std::optional<std::uint32_t> tcp_rtt_us(NativeSocket socket) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // The kernel sets len to the bytes it filled in. An answer that ends before tcpi_rtt would
    // leave the zero from the initialiser, so it counts as no value.
    if (len < offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt) return std::nullopt;
    return rtt_from_system(info.tcpi_rtt);
}

}  // namespace tarnvex
