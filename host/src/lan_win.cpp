// Windows: GetAdaptersAddresses for the addresses, SIO_TCP_INFO for the round-trip time.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "host/src/lan.h"
#include "platform/wide.h"

namespace tarnvex {

namespace {

// SIO_TCP_INFO is _WSAIORW(IOC_VENDOR, 39); its version 0 answer (TCP_INFO_v0) is 88 bytes with
// RttUs at offset 20. Older headers lack both.
constexpr DWORD kSioTcpInfo = 0xD8000027;
// Serves both as the buffer size and as the shortest answer tcp_rtt_us accepts.
constexpr std::size_t kTcpInfoV0Size = 88;
constexpr std::size_t kRttUsOffset = 20;

}  // namespace

// Gives one entry for each unicast IPv4 or IPv6 address, so an adapter with several addresses
// appears several times under the same name.
Result<std::vector<InterfaceAddress>> enumerate_interfaces() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The adapter list can grow between two calls, so a size reported by one call may be too small
    // for the next.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (rc != ERROR_BUFFER_OVERFLOW) break;
        // Takes the reported size if it is larger and doubles the buffer otherwise, so each retry
        // has more room than the last.
        buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
    }
    std::vector<InterfaceAddress> out;
    // Having no addresses is an empty list, not an error. A buffer still too small after four
    // attempts is reported as an error below.
    if (rc == ERROR_NO_DATA) return out;
    if (rc != NO_ERROR) return fail(with_context(os_error(rc), "cannot list the network interfaces"));
    // The linked entries and what they point to lie inside buffer, which must not be resized or
    // freed during the walk.
    for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); ad; ad = ad->Next) {
        std::string name = ad->FriendlyName ? narrow(ad->FriendlyName) : std::string();
        for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa) continue;
            InterfaceAddress a;
            a.name = name;
            a.type = ad->IfType;
            a.up = ad->OperStatus == IfOperStatusUp;
            a.prefix = u->OnLinkPrefixLength;
            if (sa->sa_family == AF_INET) {
                std::memcpy(a.ipv4.octets.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
                // Windows does not report it: broadcast media have the all-ones host part.
                if (a.prefix > 0 && a.prefix < 31 && !is_tunnel_type(a.type) && a.type != kIfTypeLoopback)
                    a.broadcast = Ipv4::from_value(a.ipv4.value() | ~prefix_netmask(a.prefix).value());
            } else if (sa->sa_family == AF_INET6) {
                a.ipv6 = true;
                std::memcpy(a.ipv6_address.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
            } else {
                continue;
            }
            out.push_back(std::move(a));
        }
    }
    return out;
}

std::optional<std::uint32_t> tcp_rtt_us(NativeSocket socket) {
    // The input value selects version 0 of the answer, the layout the constants above describe.
    DWORD version = 0;
    unsigned char info[kTcpInfoV0Size] = {};
    DWORD returned = 0;
    if (WSAIoctl(static_cast<SOCKET>(socket), kSioTcpInfo, &version, sizeof version, info, sizeof info, &returned,
                 nullptr, nullptr) != 0)
        return std::nullopt;
    // A short answer counts as no value; otherwise the zeros that info starts with could be read
    // as a result.
    if (returned < kTcpInfoV0Size) return std::nullopt;
    std::uint32_t rtt = 0;
    // Copied because a byte array need not be aligned for a 32-bit read.
    std::memcpy(&rtt, info + kRttUsOffset, sizeof rtt);
    return rtt_from_system(rtt);
}

}  // namespace tarnvex
