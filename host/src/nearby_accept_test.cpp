/*
 * Tests the typed address parser and those ends of accepting and connecting that need no paired
 * viewer. The parser runs over a table of inputs with their exact messages. The network tests use
 * loopback, whose addresses are neither on the given LAN nor private, so they reach the refusals,
 * the exhausted attempts and the deadline without any TLS exchange.
 */
#include "host/src/nearby_accept.h"

#include <gtest/gtest.h>

#include "tests/support/nearby_loopback.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// The exact messages also fix the order of the checks: "viewer.local:80" comes with the bad code
// "12", yet the port error must win. "1234 5678" and "+2000" cover the tolerated spellings.
TEST(ViewerAddress, TypedAddressesAndCodes) {
    struct Case {
        const char* address;
        const char* code;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"192.168.1.20:51234", "1234 5678", nullptr},
        {"  viewer-mac.local:+2000 ", " 12345678 ", nullptr},
        {"8.8.8.8:51234", "12345678", "Choose a private IPv4 address for the viewer."},
        {"viewer.local:80", "12", "Enter the port shown on the viewing Mac."},
        {"viewer.local:65536", "12345678", "Enter the port shown on the viewing Mac."},
        {"viewer.local:", "12345678", "Enter the port shown on the viewing Mac."},
        {"192.168.1.20", "12345678", "Enter the viewer address with its port, such as 192.168.1.20:51234."},
        {"-mac.local:51234", "12345678", "Use a private IPv4 address or hostname and port."},
        {"mac-.local:51234", "12345678", "Use a private IPv4 address or hostname and port."},
        {"mac..local:51234", "12345678", "Use a private IPv4 address or hostname and port."},
        {"mac_1.local:51234", "12345678", "Use a private IPv4 address or hostname and port."},
        {"1.2.3:51234", "12345678", "Invalid viewer address."},
        {":51234", "12345678", "Invalid viewer address."},
        {"10.0.0.5:51234", "1234567", "Enter the eight-digit code shown in Quenmark."},
        {"10.0.0.5:51234", "1234567a", "Enter the eight-digit code shown in Quenmark."},
    };
    for (const auto& c : cases) {
        auto r = parse_viewer_address(c.address, c.code);
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << c.address << ": " << r.error().message;
        } else {
            // ASSERT leaves the test here, because reading error() below needs a failed result.
            ASSERT_FALSE(r) << c.address;
            EXPECT_EQ(r.error().message, c.error) << c.address;
        }
    }
    auto t = parse_viewer_address("192.168.1.20:51234", "1234 5678").value();
    EXPECT_EQ(t.host, "192.168.1.20");
    EXPECT_EQ(t.port, 51234);
    EXPECT_EQ(t.code, "12345678");
    // The host is 250 + 2 = 252 characters, under the total limit of 254, so it is the
    // 63-character limit for one label that refuses it.
    EXPECT_EQ(parse_viewer_address(std::string(250, 'a') + ".b:2000", "12345678").error().message,
              "Use a private IPv4 address or hostname and port.");
}

// Every accepted connection uses up an attempt; from loopback none can pair (not a LAN peer).
TEST(AcceptViewer, ThreeRefusedConnectionsEndTheLoop) {
    LanAddress lan{Ipv4{{192, 168, 1, 255}}, Ipv4{{192, 168, 1, 10}}, Ipv4{{255, 255, 255, 0}}, 24};
    SecretString code(std::string("12345678"));
    // Variant 0 waits without a deadline, 1 is the code flow and 2 the preapproved flow. All three
    // run the same loop but report exhaustion differently.
    for (int variant = 0; variant < 3; ++variant) {
        test::Loopback net;
        std::optional<std::string> outcome;
        auto host = [&]() -> asio::awaitable<void> {
            if (variant == 0) {
                auto r = co_await accept_nearby_viewer(net.acceptor(), lan, code, false);
                outcome = r ? "viewer" : r.error().message;
            } else {
                // Not a conditional expression: g++ 12 mishandles co_await inside one.
                Result<AcceptOutcome> r = fail("not run");
                if (variant == 1)
                    r = co_await accept_nearby_viewer_code(net.acceptor(), lan, code, false, 30s);
                else
                    r = co_await accept_nearby_viewer_preapproved(net.acceptor(), lan, code, false, 30s);
                if (!r)
                    outcome = r.error().message;
                else if (auto* stop = std::get_if<AcceptStop>(&*r))
                    outcome = *stop == AcceptStop::AttemptsExhausted ? "exhausted" : "deadline";
                else
                    outcome = "viewer";
            }
        };
        auto viewers = [&]() -> asio::awaitable<void> {
            // Three connections match kAcceptAttempts. With fewer, variant 0 would go on waiting,
            // as it has no deadline.
            for (int i = 0; i < 3; ++i) {
                asio::ip::tcp::socket s(co_await asio::this_coro::executor);
                co_await s.async_connect(net.endpoint(), use_nothrow);
                // Holds the socket open for a moment so that the host can accept it and read its
                // remote address before the socket closes at the end of the round.
                asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                co_await t.async_wait(use_nothrow);
            }
        };
        // The lambdas outlive their coroutines: a coroutine of a lambda refers to its captures.
        net.spawn(host());
        net.spawn(viewers());
        net.run();
        // Only the code flow returns exhaustion as a value; the other two turn it into the error
        // text.
        const char* want = variant == 1 ? "exhausted" : "Three connection attempts failed. Create a new code.";
        EXPECT_EQ(outcome, want) << variant;
    }
}

// No viewer connects, so the loop is still in its first accept when the 200 ms run out. The
// deadline must come back as a value, not as an error.
TEST(AcceptViewer, CodeDeadlineStopsAWaitingLoop) {
    LanAddress lan{Ipv4{{192, 168, 1, 255}}, Ipv4{{192, 168, 1, 10}}, Ipv4{{255, 255, 255, 0}}, 24};
    SecretString code(std::string("12345678"));
    test::Loopback net;
    std::optional<AcceptStop> stop;
    auto host = [&]() -> asio::awaitable<void> {
        auto r = co_await accept_nearby_viewer_code(net.acceptor(), lan, code, false, 200ms);
        if (r && std::holds_alternative<AcceptStop>(*r)) stop = std::get<AcceptStop>(*r);
    };
    net.spawn(host());
    net.run();
    EXPECT_EQ(stop, AcceptStop::DeadlineReached);
}

TEST(ConnectToViewer, LoopbackIsNotAPrivateAddress) {
    test::Loopback net;
    std::string message;
    auto host = [&]() -> asio::awaitable<void> {
        auto r = co_await connect_to_viewer("127.0.0.1", net.endpoint().port(), SecretString(std::string("12345678")), false);
        message = r ? "connected" : r.error().message;
    };
    net.spawn(host());
    net.run();
    EXPECT_EQ(message, "The viewer must resolve to a private IPv4 address.");
}

}  // namespace
}  // namespace tarnvex
