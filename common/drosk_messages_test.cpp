/*
 * Pins the wire form of the control messages in both directions. Writers are compared with exact
 * strings, so a change in key order or spacing fails here, and readers are given accepted and
 * refused texts side by side. An offer is also written, parsed and compared, which ties the two
 * directions together. No stream is involved: the length-prefixed framing is not exercised.
 */
#include "common/drosk_messages.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

// Copies the wiping buffer into an ordinary string so that it can be compared and printed; the
// keys used here are dummies.
std::string text(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(DroskMessages, GreetingAndMetricsForms) {
    Hello hello;
    hello.key = SecretString(std::string(64, 'A'));
    hello.role = Role::Helper;
    hello.release = "0.18.2";
    hello.action = Action{Action::Kind::Update, std::nullopt};
    EXPECT_EQ(text(hello_json(hello)),
              "{\"version\":1,\"key\":\"" + std::string(64, 'A') + "\",\"role\":\"helper\",\"release\":\"0.18.2\",\"action\":\"Update\"}");
    EXPECT_EQ(metrics_json(std::nullopt), "null");
    EXPECT_EQ(metrics_json(DroskMetrics{}),
              "{\"cpu\":null,\"gpu\":null,\"memory_used\":null,\"memory_total\":null,\"free\":null,\"total\":null,"
              "\"rx\":null,\"tx\":null}");
    DroskMetrics m;
    m.cpu = 12;
    // The largest 64-bit value must come out digit for digit, which a detour through a double
    // would not manage above 2^53.
    m.tx = 18446744073709551615ull;
    EXPECT_EQ(metrics_json(m),
              "{\"cpu\":12,\"gpu\":null,\"memory_used\":null,\"memory_total\":null,\"free\":null,\"total\":null,"
              "\"rx\":null,\"tx\":18446744073709551615}");
    EXPECT_EQ(text(flag_json(true)), "true");
    EXPECT_EQ(text(flag_json(false)), "false");
}

TEST(DroskMessages, RepliesAsTheServiceSendsThem) {
    struct Case {
        const char* json;
        // Otherwise the index of the alternative in DroskReply::value: 0 Waiting, 1 Match, 2 Ok, 3
        // Refused, 4 InstallerOffer.
        int index;  // -1: refused
    } cases[] = {
        {"\"Waiting\"", 0},
        {"{\"Waiting\":null}", 0},
        {"\"Ok\"", 2},
        {"{\"Ok\":null}", 2},
        {"{\"Error\":\"Try later.\"}", 3},
        {"\"Error\"", -1},
        {"\"Matched\"", -1},
        {"\"Update\"", -1},
        {"{\"Update\":{\"version\":\"0.19.0\",\"bytes\":5,\"sha256\":\"ab\",\"extra\":[]}}", 4},
        {"{\"Update\":{\"version\":\"0.19.0\",\"bytes\":-5,\"sha256\":\"ab\"}}", -1},
        {"{\"Matched\":{\"name\":\"n\",\"peer\":\"1.2.3.4:5\",\"external\":\"1.2.3.4:6\",\"permissions\":1,\"direct\":false,\"x\":0}}", 1},
        {"{\"Matched\":{\"name\":\"n\",\"peer\":\"1.2.3.4:5\",\"external\":\"1.2.3.4:6\",\"permissions\":1}}", -1},
        {"{\"Matched\":{\"name\":\"n\",\"name\":\"m\",\"peer\":\"1.2.3.4:5\",\"external\":\"1.2.3.4:6\",\"permissions\":1,\"direct\":false}}", -1},
        {"{\"Matched\":{\"name\":\"n\",\"peer\":\"host:5\",\"external\":\"1.2.3.4:6\",\"permissions\":1,\"direct\":false}}", -1},
        {"{\"Matched\":{\"name\":\"n\",\"peer\":\"1.2.3.4:5\",\"external\":\"1.2.3.4:6\",\"permissions\":256,\"direct\":false}}", -1},
        {"\"ok\"", -1},
    };
    // The refused rows cover data missing from a name that needs it, a negative size, a missing
    // field, a repeated key, a host name as address, a number above 255 and a name in the wrong
    // case. The rows with "extra" and "x" show that unknown keys pass.
    for (const auto& c : cases) {
        auto r = parse_drosk_reply(c.json);
        if (c.index < 0) {
            EXPECT_FALSE(r) << c.json;
        } else {
            // ASSERT leaves the test here, since the next line reads the value and a refused reply
            // has none.
            ASSERT_TRUE(r) << c.json << ": " << r.error().message;
            EXPECT_EQ(static_cast<int>(r->value.index()), c.index) << c.json;
        }
    }
}

TEST(DroskMessages, OffersAndAddresses) {
    auto no_listener = parse_offer("{\"external\":\"203.0.113.9:7000\",\"direct\":true}");
    ASSERT_TRUE(no_listener);
    EXPECT_FALSE(no_listener->listener);
    EXPECT_FALSE(parse_offer("{\"listener\":\"lan.local:9\",\"external\":\"203.0.113.9:7000\",\"direct\":true}"));
    Offer o{Ipv4SocketAddress{0xC0A80105, 8155}, Ipv4SocketAddress{0xCB007109, 7000}, false};
    EXPECT_EQ(text(offer_json(o)), "{\"listener\":\"192.168.1.5:8155\",\"external\":\"203.0.113.9:7000\",\"direct\":false}");
    auto back = parse_offer(text(offer_json(o)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->listener, o.listener);

    // Wrong octet counts, numbers out of range, a leading zero, a sign, IPv6, an empty port and a
    // leading space.
    for (const char* bad : {"1.2.3.4", "1.2.3:4", "1.2.3.4.5:6", "256.1.1.1:1", "1.2.3.4:65536", "01.2.3.4:5",
                            "1.2.3.4:-1", "[::1]:5", "1.2.3.4:", " 1.2.3.4:5"})
        EXPECT_FALSE(parse_ipv4_socket_address(bad)) << bad;
    // The parser checks the form alone, so the zero address and port 0 pass.
    EXPECT_TRUE(parse_ipv4_socket_address("0.0.0.0:0"));
    EXPECT_EQ(parse_flag("true").value(), true);
    // A flag has to be a JSON boolean; a number is not converted.
    EXPECT_FALSE(parse_flag("1"));
}

}  // namespace
}  // namespace tarnvex
