/*
 * Checks address and port parsing, the choice of LAN addresses, peer matching and round-trip
 * times. Most tests feed fixed tables to the functions, with ip, v4 and v6 building the inputs;
 * the last two ask the running system about its loopback interface and a real loopback connection.
 * The port file test points LOCALAPPDATA at a temporary folder and restores it at the end. Error
 * messages are compared word for word, so a changed text must be changed here too.
 */
#include "host/src/lan.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "host/src/nearby_port.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// A malformed literal records a failure that names the text, and the test goes on with a default
// address instead of reading an empty result.
Ipv4 ip(std::string_view text) {
    auto a = parse_ipv4(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(Ipv4{});
}

TEST(Lan, ParsePortTable) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // An empty port marks text that must be refused. One plus sign and leading zeros are accepted,
    // while spaces, a second sign, hex and trailing letters are not. 1023 and 65536 lie just
    // outside the range, and 99999999999 does not fit 32 bits, so a parser that wraps round would
    // be caught.
    const Case cases[] = {{"1024", 1024},  {"65535", 65535}, {"+8155", 8155}, {"08155", 8155}, {"1023", {}},
                          {"65536", {}},   {"+", {}},        {"-1", {}},      {" 8155", {}},   {"8155 ", {}},
                          {"", {}},        {"0", {}},        {"++8155", {}},  {"8155a", {}},   {"99999999999", {}},
                          {"0x2000", {}}};
    for (const auto& c : cases) {
        auto r = parse_port(c.text);
        if (c.port) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.port) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, "Use a TCP port from 1024 to 65535.") << c.text;
        }
    }
}

TEST(Lan, NearbyPortFile) {
    test::TempDir home;
    auto saved = get_env("LOCALAPPDATA");
    set_env("LOCALAPPDATA", home.path());
    // The temporary home has no port file yet, so this is the default port.
    EXPECT_EQ(nearby_port().value(), 8155);
    // The file reader tolerates the space and line ending around the number, although parse_port
    // refuses " 8155" itself.
    test::write_text_file(home.file(".tarnvex/nearby-port"), " 9000\r\n");
    EXPECT_EQ(nearby_port().value(), 9000);
    // A number out of range in the file is an error and does not fall back to 8155.
    test::write_text_file(home.file(".tarnvex/nearby-port"), "80\n");
    EXPECT_EQ(nearby_port().error().message, "Use a TCP port from 1024 to 65535.");
    // The environment belongs to the whole process, so later tests would otherwise see the
    // temporary folder.
    set_env("LOCALAPPDATA", saved);
}

TEST(Lan, PrivateRanges) {
    for (auto text : {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.254", "192.168.0.1",
                      "192.168.255.255"})
        EXPECT_TRUE(is_private_ipv4(ip(text))) << text;
    // The first six are neighbours just outside the blocks. Link-local 169.254, shared 100.64 and
    // loopback addresses do not count as private either.
    for (auto text : {"9.255.255.255", "11.0.0.1", "172.15.255.255", "172.32.0.1", "192.167.1.1", "192.169.1.1",
                      "169.254.1.2", "100.64.0.1", "127.0.0.1", "0.0.0.0", "255.255.255.255", "8.8.8.8"})
        EXPECT_FALSE(is_private_ipv4(ip(text))) << text;
}

TEST(Lan, Ipv4Text) {
    EXPECT_EQ(ipv4_text(ip("192.168.1.10")), "192.168.1.10");
    for (auto bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..2.3", "a.b.c.d"})
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    EXPECT_EQ(ipv4_text(prefix_netmask(24)), "255.255.255.0");
    // Twelve ones fill the first octet and the upper half of the second, 11110000, which is 240.
    EXPECT_EQ(ipv4_text(prefix_netmask(12)), "255.240.0.0");
    EXPECT_EQ(ipv4_text(prefix_netmask(32)), "255.255.255.255");
    // With no ones at all, a mask made by shifting would need a shift by the full 32 bits, which
    // C++ leaves undefined.
    EXPECT_EQ(ipv4_text(prefix_netmask(0)), "0.0.0.0");
}

TEST(Lan, SameLanSubnet) {
    // The order is broadcast, own address, netmask, prefix. The first two must be refused as
    // peers, although they lie in the subnet.
    LanAddress lan{ip("192.168.1.255"), ip("192.168.1.10"), ip("255.255.255.0"), 24};
    struct Case {
        const char* peer;
        bool same;
    };
    for (auto [peer, same] : {Case{"192.168.1.20", true}, Case{"192.168.1.1", true}, Case{"192.168.1.10", false},
                              Case{"192.168.1.255", false}, Case{"192.168.2.20", false}, Case{"10.0.0.5", false}})
        EXPECT_EQ(same_lan_subnet(lan, ip(peer)), same) << peer;

    // Without a broadcast address the all-ones host is an ordinary peer; outside the private
    // ranges nothing is on the LAN, whatever the mask says.
    LanAddress wide{std::nullopt, ip("10.1.2.3"), prefix_netmask(8), 8};
    EXPECT_TRUE(same_lan_subnet(wide, ip("10.255.255.255")));
    EXPECT_TRUE(same_lan_subnet(wide, ip("10.0.0.1")));
    EXPECT_FALSE(same_lan_subnet(wide, ip("11.0.0.1")));
    LanAddress odd{std::nullopt, ip("172.16.5.5"), prefix_netmask(1), 1};
    EXPECT_FALSE(same_lan_subnet(odd, ip("100.64.0.1")));
    EXPECT_TRUE(same_lan_subnet(odd, ip("192.168.1.1")));
    EXPECT_FALSE(same_lan_subnet(odd, ip("10.0.0.1")));
}

// Leaving out the broadcast keeps the field empty, as for a link that has none.
InterfaceAddress v4(std::string name, std::uint32_t type, bool up, std::string_view addr, std::uint8_t prefix,
                    std::optional<std::string_view> broadcast = std::nullopt) {
    InterfaceAddress a;
    a.name = std::move(name);
    a.type = type;
    a.up = up;
    a.ipv4 = ip(addr);
    a.prefix = prefix;
    if (broadcast) a.broadcast = ip(*broadcast);
    return a;
}

// Builds a unique local fd00::2/64 entry, which lan_addresses_from must pass over although its
// link is up.
InterfaceAddress v6(std::string name, std::uint32_t type, bool up) {
    InterfaceAddress a;
    a.name = std::move(name);
    a.type = type;
    a.up = up;
    a.ipv6 = true;
    a.ipv6_address[0] = 0xfd;
    a.ipv6_address[15] = 2;
    a.prefix = 64;
    return a;
}

TEST(Lan, LanAddressesKeepOnlyPrivateUpLinks) {
    // The refused rows cover loopback, IPv6, link-local, shared and public addresses, a link that
    // is down, tunnel and PPP types, and a prefix of 0. Docker shows that the type "other" alone
    // is no reason to refuse.
    std::vector<InterfaceAddress> fixture = {
        v4("Loopback", kIfTypeLoopback, true, "127.0.0.1", 8),
        v4("Ethernet", kIfTypeEthernet, true, "192.168.1.10", 24, "192.168.1.255"),
        v6("Ethernet", kIfTypeEthernet, true),
        v4("Ethernet", kIfTypeEthernet, true, "169.254.3.4", 16),
        v4("Wi-Fi", kIfTypeWifi, true, "10.0.0.7", 8, "10.255.255.255"),
        v4("Wi-Fi", kIfTypeWifi, true, "100.64.0.3", 10),
        v4("Wi-Fi 2", kIfTypeWifi, false, "10.9.0.7", 24),
        v4("VPN", kIfTypeTunnel, true, "10.8.0.2", 24),
        v4("Dial-up", kIfTypePpp, true, "172.16.0.2", 32),
        v4("Bridge", kIfTypeOther, true, "172.20.0.1", 0),
        v4("Docker", kIfTypeOther, true, "172.17.0.1", 16, "172.17.255.255"),
        v4("Public", kIfTypeEthernet, true, "8.8.4.4", 24),
    };
    auto lans = lan_addresses_from(fixture);
    ASSERT_TRUE(lans) << flatten(lans.error());
    // The results keep the order of the fixture, and each netmask follows from the prefix: 8 gives
    // 255.0.0.0.
    std::vector<LanAddress> expected = {
        {ip("192.168.1.255"), ip("192.168.1.10"), ip("255.255.255.0"), 24},
        {ip("10.255.255.255"), ip("10.0.0.7"), ip("255.0.0.0"), 8},
        {ip("172.17.255.255"), ip("172.17.0.1"), ip("255.255.0.0"), 16},
    };
    EXPECT_EQ(*lans, expected);

    // A machine whose only private addresses are on a tunnel and a PPP link has no LAN.
    std::vector<InterfaceAddress> vpn_only = {
        v4("Loopback", kIfTypeLoopback, true, "127.0.0.1", 8),
        v4("VPN", kIfTypeTunnel, true, "10.8.0.2", 24),
        v4("Dial-up", kIfTypePpp, true, "192.168.100.2", 24),
        v4("Ethernet", kIfTypeEthernet, true, "169.254.3.4", 16),
    };
    // An empty list must give the same error as a list with nothing usable in it.
    for (const auto& list : {vpn_only, std::vector<InterfaceAddress>{}}) {
        auto none = lan_addresses_from(list);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message, "Connect to a private Wi-Fi or Ethernet network first.");
    }
}

TEST(Lan, IsLanPeer) {
    Result<std::vector<LanAddress>> lans =
        std::vector<LanAddress>{{ip("10.0.0.255"), ip("10.0.0.1"), ip("255.255.255.0"), 24},
                                {ip("192.168.1.255"), ip("192.168.1.10"), ip("255.255.255.0"), 24}};
    // This peer matches the second entry, so the search must go past the first. 1024 is the lowest
    // port accepted.
    EXPECT_TRUE(is_lan_peer(ip("192.168.1.20"), 1024, lans));
    EXPECT_TRUE(is_lan_peer(ip("10.0.0.9"), 8155, lans));
    EXPECT_FALSE(is_lan_peer(ip("192.168.1.20"), 80, lans));
    EXPECT_FALSE(is_lan_peer(ip("192.168.1.20"), 1023, lans));
    EXPECT_FALSE(is_lan_peer(ip("192.168.2.20"), 8155, lans));
    // If the LAN addresses could not be found, nobody counts as a LAN peer.
    Result<std::vector<LanAddress>> none = std::unexpected(make_error("no LAN"));
    EXPECT_FALSE(is_lan_peer(ip("192.168.1.20"), 8155, none));
    // Called without a list, the answer must still be no for port 80, whatever networks the test
    // machine has.
    EXPECT_FALSE(is_lan_peer(ip("192.168.1.20"), 80));
}

TEST(Lan, RttFromSystem) {
    // Zero and all ones mean that there is no sample; their neighbours 1 and 0xFFFFFFFE are passed
    // through unchanged.
    EXPECT_EQ(rtt_from_system(0), std::nullopt);
    EXPECT_EQ(rtt_from_system(0xFFFFFFFFu), std::nullopt);
    EXPECT_EQ(rtt_from_system(1), 1u);
    EXPECT_EQ(rtt_from_system(0xFFFFFFFEu), 0xFFFFFFFEu);
}

TEST(Lan, EnumerationReportsLoopback) {
    auto list = enumerate_interfaces();
    ASSERT_TRUE(list) << flatten(list.error());
    bool loopback = false;
    for (const auto& a : *list)
        if (!a.ipv6 && a.ipv4 == ip("127.0.0.1")) {
            loopback = true;
            EXPECT_EQ(a.prefix, 8);
            EXPECT_EQ(a.type, kIfTypeLoopback);
            EXPECT_TRUE(a.up);
        }
    EXPECT_TRUE(loopback);
}

TEST(Lan, TcpRttOnLoopback) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client then reads from local_endpoint.
    // The listening socket queues the connection, so connect can finish before accept is called on
    // the same thread.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    // Let the connection carry some traffic so that every system has a sample.
    char byte = 'x';
    asio::write(client, asio::buffer(&byte, 1));
    asio::read(server, asio::buffer(&byte, 1));
    asio::write(server, asio::buffer(&byte, 1));
    asio::read(client, asio::buffer(&byte, 1));
    auto rtt = tcp_rtt_us(client.native_handle());
    // Under Wine the query is expected to give no value; elsewhere a value under one second is
    // required.
    if (test::running_under_wine()) {
        EXPECT_EQ(rtt, std::nullopt);
    } else {
        ASSERT_TRUE(rtt);
        EXPECT_LT(*rtt, 1000000u);
    }
    // A socket that is not a TCP connection has no round-trip time.
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_EQ(tcp_rtt_us(udp.native_handle()), std::nullopt);
}

}  // namespace
}  // namespace tarnvex
