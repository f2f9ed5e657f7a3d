// Accepting and connecting on a private LAN made of two network namespaces (root only).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/nearby_viewer.h"
#include "host/src/nearby_accept.h"
#include "tests/support/netns.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

class PrivateLan : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::NetNamespaces::unavailable(); !why.empty()) GTEST_SKIP() << why;
        host_ns_ = nets_.add("acch");
        viewer_ns_ = nets_.add("accv");
        nets_.link(host_ns_, "txh0", "10.77.0.1/24", viewer_ns_, "txv0", "10.77.0.2/24");
    }
    LanAddress lan_{Ipv4{{10, 77, 0, 255}}, Ipv4{{10, 77, 0, 1}}, Ipv4{{255, 255, 255, 0}}, 24};
    test::NetNamespaces nets_;
    std::string host_ns_, viewer_ns_;
};

// A viewer in its namespace that connects and pairs with each code in turn.
void run_viewers(test::NetNamespaces& nets, const std::string& ns, std::uint16_t port, std::vector<std::string> codes,
                 std::vector<bool>& got_cb) {
    nets.run_in(ns, [&] {
        asio::io_context io;
        auto viewers = [&]() -> asio::awaitable<void> {
            for (const auto& code : codes) {
                auto stream = co_await viewer_connect({asio::ip::make_address("10.77.0.1"), port}, ViewerOptions());
                // A failed connection is recorded as false as well, so the results stay in step
                // with the codes.
                if (!stream) {
                    got_cb.push_back(false);
                    continue;
                }
                auto paired = co_await viewer_pair(*stream, SecretString(code));
                got_cb.push_back(paired.received_cb);
            }
        };
        asio::co_spawn(io, viewers(), asio::detached);
        // Blocks until the viewers are done or 30 seconds have passed, so a stuck pairing cannot
        // hang the test.
        io.run_for(30s);
    });
}

// The first viewer's wrong code costs one of the three attempts, and the second viewer pairs on
// the next one. This shows that a failed pairing doesn't end the loop.
TEST_F(PrivateLan, ViewerOnTheLanPairsAfterAWrongCode) {
    // Carries the port chosen by the system (the listener binds to port 0) to the viewer side.
    // Waiting on its future also ensures that the listener is open before a viewer connects.
    std::promise<std::uint16_t> port;
    std::optional<std::string> outcome;
    std::thread host([&] {
        nets_.run_in(host_ns_, [&] {
            asio::io_context io;
            asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("10.77.0.1"), 0});
            port.set_value(listener.local_endpoint().port());
            SecretString code(std::string("24681357"));
            auto accept = [&]() -> asio::awaitable<void> {
                auto r = co_await accept_nearby_viewer_code(listener, lan_, code, false, 30s);
                if (!r)
                    outcome = r.error().message;
                else if (auto* v = std::get_if<AcceptedViewer>(&*r))
                    outcome = "viewer " + ipv4_text(v->peer);
                else
                    outcome = "stopped";
            };
            asio::co_spawn(io, accept(), asio::detached);
            io.run_for(30s);
        });
    });
    std::vector<bool> got_cb;
    run_viewers(nets_, viewer_ns_, port.get_future().get(), {"11111111", "24681357"}, got_cb);
    // The host thread writes outcome, so it must be joined before the value is read.
    host.join();
    EXPECT_EQ(outcome, "viewer 10.77.0.2");
    EXPECT_EQ(got_cb, (std::vector<bool>{false, true}));
}

// The TCP direction is reversed: the viewer listens and the host connects. The second round uses a
// code that differs in its last digit and must fail on both sides.
TEST_F(PrivateLan, HostConnectsToAWaitingViewer) {
    for (bool right_code : {true, false}) {
        std::promise<std::uint16_t> port;
        bool viewer_got_cb = false;
        std::thread viewer([&] {
            nets_.run_in(viewer_ns_, [&] {
                asio::io_context io;
                asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("10.77.0.2"), 0});
                port.set_value(listener.local_endpoint().port());
                // Each early return leaves viewer_got_cb false, so a failure on this side shows up
                // in the round with the right code.
                auto wait = [&]() -> asio::awaitable<void> {
                    auto [ec, socket] = co_await listener.async_accept(use_nothrow);
                    if (ec) co_return;
                    auto config = viewer_tls_config(ViewerOptions());
                    if (!config) co_return;
                    auto stream = co_await viewer_handshake(std::move(socket), *config);
                    if (!stream) co_return;
                    auto paired = co_await viewer_pair(*stream, SecretString(std::string("97531864")));
                    viewer_got_cb = paired.received_cb;
                };
                asio::co_spawn(io, wait(), asio::detached);
                io.run_for(30s);
            });
        });
        // Blocks until the viewer thread is listening, so the connection is not refused for coming
        // too early.
        std::uint16_t p = port.get_future().get();
        std::string result;
        nets_.run_in(host_ns_, [&] {
            asio::io_context io;
            auto connect = [&]() -> asio::awaitable<void> {
                auto r = co_await connect_to_viewer("10.77.0.2", p, SecretString(std::string(right_code ? "97531864" : "97531865")),
                                                    false);
                result = r ? "paired " + ipv4_text(r->peer) : r.error().message;
            };
            asio::co_spawn(io, connect(), asio::detached);
            io.run_for(30s);
        });
        // Joining ends the viewer's use of viewer_got_cb and port, which belong to this round of
        // the loop.
        viewer.join();
        if (right_code) {
            EXPECT_EQ(result, "paired 10.77.0.2");
            EXPECT_TRUE(viewer_got_cb);
        } else {
            // The connection itself succeeded, so the message must be the one for pairing, not the
            // one for an unreachable viewer.
            EXPECT_EQ(result, "Pairing failed. Check the code and match the viewer's encryption mode.");
            EXPECT_FALSE(viewer_got_cb);
        }
    }
}

}  // namespace
}  // namespace tarnvex
