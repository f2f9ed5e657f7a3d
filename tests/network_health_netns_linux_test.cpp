// `network-health` inside network namespaces made here, where the interfaces are known exactly.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/netns.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

const char* const kTail =
    "If the viewer cannot reach this PC, use Connect to viewer on a permitted network. For managed restrictions, "
    "contact IT.\n"
    "Open Helper \xe2\x86\x92 Overview to start or check an invitation.\n";
const char* const kHead =
    "No active Nearby session\n"
    "Windows Firewall \xc2\xb7 Helper TCP rules unknown\n"
    "Local policy unknown\n";

class NetworkHealthNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::NetNamespaces::unavailable(); !why.empty()) GTEST_SKIP() << why;
    }
    std::string run_in(const std::string& name) {
        auto r = test::run_program(test::NetNamespaces::ip_program(), home_.path(),
                                   ns_.exec_args(name, test::program_path("tarnvex-host"), {"network-health"}));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    }
    test::TempDir home_;
    test::NetNamespaces ns_;
};

TEST_F(NetworkHealthNamespaces, LoopbackOnlyHasNoLan) {
    auto alone = ns_.add("a");
    EXPECT_EQ(run_in(alone), std::string("Network Health \xc2\xb7 Restricted\n") + kHead +
                                 "No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.\n"
                                 "No obvious tunnel interface detected\n" +
                                 kTail);
}

TEST_F(NetworkHealthNamespaces, PrivateLanAndTunnelNames) {
    auto host = ns_.add("h");
    auto peer = ns_.add("p");
    ns_.link(host, "txh0", "192.168.77.1/24", peer, "txp0", "192.168.77.2/24");
    EXPECT_EQ(run_in(host),
              std::string("Network Health \xc2\xb7 Unknown\n") + kHead + "No obvious tunnel interface detected\n" + kTail);

    // A link named like a VPN client's counts as a tunnel once it is up; the LAN stays eligible.
    auto other = ns_.add("o");
    ns_.link(host, "wg0", "10.9.0.1/24", other, "txo0", "10.9.0.2/24");
    EXPECT_EQ(run_in(host), std::string("Network Health \xc2\xb7 Unknown\n") + kHead +
                                "Tunnel interface detected \xc2\xb7 VPN impact unknown\n" + kTail);
}

// A layer-3 tun device (a VPN client's link) is a tunnel by its type, whatever its name, and its
// private address is no LAN.
TEST_F(NetworkHealthNamespaces, TunDeviceIsATunnel) {
    auto host = ns_.add("t");
    ASSERT_TRUE(ns_.ip(host, {"tuntap", "add", "dev", "txlink0", "mode", "tun"}));
    int fd = -1;
    // The link has a carrier while a program holds it open.
    ns_.run_in(host, [&] {
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        ifreq req{};
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(req.ifr_name, "txlink0", IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &req) != 0) {
            close(fd);
            fd = -1;
        }
    });
    if (fd < 0) GTEST_SKIP() << "no tun devices here";
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    ASSERT_TRUE(ns_.ip(host, {"addr", "add", "10.5.0.1/24", "dev", "txlink0"}));
    ASSERT_TRUE(ns_.ip(host, {"link", "set", "txlink0", "up"}));
    EXPECT_EQ(run_in(host), std::string("Network Health \xc2\xb7 Restricted\n") + kHead +
                                "No eligible private IPv4 LAN for Nearby. Check Ethernet or Wi-Fi.\n"
                                "Tunnel interface detected \xc2\xb7 VPN impact unknown\n" +
                                kTail);
}

}  // namespace
}  // namespace tarnvex
