// The responder on a private LAN of network namespaces made here: the host's namespace has one
// link to a viewer's namespace and another to a stranger's; only the viewer's link is announced.
#include <gtest/gtest.h>

#include "host/src/lan.h"
#include "host/src/mdns.h"
#include "tests/support/mdns_querier.h"
#include "tests/support/netns.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using test_mdns::Querier;

// A text that does not parse makes value() throw, which fails the test that called it.
Ipv4 ip(std::string_view text) { return parse_ipv4(text).value(); }

TEST(MdnsNamespaces, AnnouncedOnTheChosenLinkOnly) {
    if (auto why = test::NetNamespaces::unavailable(); !why.empty()) GTEST_SKIP() << why;
    test::NetNamespaces ns;
    const std::string host = ns.add("h");
    const std::string viewer = ns.add("v");
    const std::string stranger = ns.add("s");
    ns.link(host, "txh0", "10.77.0.1/24", viewer, "txv0", "10.77.0.2/24");
    ns.link(host, "txh1", "10.88.0.1/24", stranger, "txs0", "10.88.0.2/24");
    // The setup calls above give no result to test, so a failure they recorded is looked for here,
    // before anything is opened on a half-made network.
    if (::testing::Test::HasFailure()) return;

    // A socket stays in the network namespace it was created in, so these are opened inside run_in
    // and can be used from outside it afterwards.
    std::optional<Querier> near, far, plain;
    ns.run_in(viewer, [&] {
        near.emplace(5353, ip("10.77.0.2"));
        // Port 0 lets the system choose the port, so this querier asks as a plain DNS client and
        // not as an mDNS peer.
        plain.emplace(0, ip("10.77.0.2"));
    });
    ns.run_in(stranger, [&] { far.emplace(5353, ip("10.88.0.2")); });
    ASSERT_TRUE(near && far && plain);

    std::optional<NearbyAnnouncement> announcement;
    // Starts as a failure, so the check after run_in cannot pass unless the lambda really read the
    // addresses.
    Result<std::vector<LanAddress>> lans = fail("not read");
    ns.run_in(host, [&] {
        lans = lan_addresses();
        if (!lans) return;
        MdnsOptions options;
        options.announcements = 1;
        options.repeat_interval = 100ms;
        auto a = announce_nearby(lans->front(), 8155, "Win-00C0FFEE", std::nullopt, options);
        // Inside a lambda ASSERT_TRUE leaves only the lambda; the test itself stops at the later
        // check of announcement.
        ASSERT_TRUE(a) << flatten(a.error());
        announcement.emplace(std::move(*a));
    });
    ASSERT_TRUE(lans) << flatten(lans.error());
    std::vector<LanAddress> expected = {{ip("10.77.0.255"), ip("10.77.0.1"), ip("255.255.255.0"), 24},
                                        {ip("10.88.0.255"), ip("10.88.0.1"), ip("255.255.255.0"), 24}};
    EXPECT_EQ(*lans, expected);
    ASSERT_TRUE(announcement);

    auto first = near->next_response(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(test_mdns::by_type(*first).at(mdns::kTypeA).address, ip("10.77.0.1"));
    EXPECT_EQ(test_mdns::by_type(*first).at(mdns::kTypeSrv).port, 8155);
    near->drain();
    // The stranger's socket was open before the announcement, so a short wait is enough to find
    // one that leaked.
    EXPECT_FALSE(far->next_response(10ms));

    // The viewer's side may ask by multicast or directly.
    const auto type = mdns::name_from_text("_tarnvex._tcp.local.").value();
    near->send_query_to_group(5353, {{type, mdns::kTypePtr}});
    auto answer = near->next_response(2s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->answers.size(), 1u);
    EXPECT_EQ(mdns::name_text(answer->answers[0].target), "Win-00C0FFEE._tarnvex._tcp.local.");
    auto direct = plain->ask(5353, 77, {{type, mdns::kTypePtr}}, {}, 2s, ip("10.77.0.1"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->answers.size(), 1u);

    // The stranger's link heard nothing, and is not answered, by multicast or directly.
    far->send_query_to_group(5353, {{type, mdns::kTypePtr}});
    EXPECT_FALSE(far->next_response(500ms));
    EXPECT_FALSE(far->ask(5353, 78, {{type, mdns::kTypePtr}}, {}, 500ms, ip("10.88.0.1")));

    // Goodbye on the announced link.
    near->drain();
    // Destroying the handle sends the goodbye: the same records with a lifetime of 0, which tells
    // listeners to forget them.
    announcement.reset();
    auto bye = near->next_response(2s);
    ASSERT_TRUE(bye);
    for (const auto& r : bye->answers) EXPECT_EQ(r.ttl, 0u);
    EXPECT_FALSE(far->next_response(200ms));
}

}  // namespace
}  // namespace tarnvex
