// Invitations on a private LAN made of two network namespaces (root only), with the session step
// replaced by one that notes what it was handed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/nearby_viewer.h"
#include "host/src/nearby_host.h"
#include "tests/support/netns.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Joins a host and a viewer namespace by a link and prepares a desktop script that reports ready.
// The tests supply the offer and session hooks themselves. Where namespaces are unavailable,
// GTEST_SKIP leaves SetUp early and the test body does not run.
class InvitationLan : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = test::NetNamespaces::unavailable(); !why.empty()) GTEST_SKIP() << why;
        host_ns_ = nets_.add("invh");
        viewer_ns_ = nets_.add("invv");
        nets_.link(host_ns_, "txh0", "10.78.0.1/24", viewer_ns_, "txv0", "10.78.0.2/24");
        std::string program = tmp_.file("status.sh");
        test::write_text_file(program, "#!/bin/sh\nread q\nprintf 'windows-ready\\n'\n");
        ::chmod(program.c_str(), 0700);
        options_.desktop_program = program;
        options_.port = 0;
        options_.mdns.port = 0;
        hooks_.relay_status = [](const std::string&) -> asio::awaitable<Status> { co_return Status{}; };
    }
    LanAddress lan_{Ipv4{{10, 78, 0, 255}}, Ipv4{{10, 78, 0, 1}}, Ipv4{{255, 255, 255, 0}}, 24};
    test::TempDir tmp_;
    test::NetNamespaces nets_;
    std::string host_ns_, viewer_ns_;
    NearbyHostOptions options_;
    InvitationHooks hooks_;
};

// The host side in its namespace; the result and the last state it wrote.
void run_host(test::NetNamespaces& nets, const std::string& ns, const std::string& dir, const InvitationKind& kind,
              const InvitationHooks& hooks, const NearbyHostOptions& options, std::optional<Status>& out,
              Session& last) {
    // out stays empty if the invitation is still running after 30 s, which the tests tell apart
    // from a failure by has_value().
    nets.run_in(ns, [&] {
        auto guard = open_session(dir, false);
        if (!guard) {
            out.emplace(fail(guard.error()));
            return;
        }
        asio::io_context io;
        auto task = [&]() -> asio::awaitable<void> {
            out.emplace(co_await run_invitation(kind, *guard, false, hooks, options));
        };
        asio::co_spawn(io, task(), asio::detached);
        io.run_for(30s);
        // Copied before the guard goes out of scope, because the tests look at the record
        // afterwards.
        last = guard->session();
    });
}

// The host runs on its own thread and the viewer on the test's thread. The first offer hands over
// the port, three pairings with a wrong code use up the first code, and the viewer then waits for
// the second offer and pairs with that. The byte 'S' written by the session hook proves that the
// stream handed over is the one the viewer holds.
TEST_F(InvitationLan, CodeInvitationReachesTheSessionAfterThreeFailedAttempts) {
    options_.retry_pause = 400ms;
    std::mutex m;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> codes;
    std::promise<std::uint16_t> port;
    std::promise<void> second_code;
    hooks_.offer = [&](const InvitationOffer& o) -> asio::awaitable<Status> {
        // This hook runs on the host thread while the viewer reads codes, so both take the lock.
        // Each promise may be set just once, hence the exact size tests.
        std::lock_guard lock(m);
        codes.emplace_back(o.code ? o.code->str() : "", std::chrono::steady_clock::now());
        if (codes.size() == 1) port.set_value(o.port);
        if (codes.size() == 2) second_code.set_value();
        co_return Status{};
    };
    std::optional<std::string> handed;
    hooks_.session = [&](MetViewer& v) -> asio::awaitable<Status> {
        handed = ipv4_text(v.peer);
        std::uint8_t b = 'S';
        co_return co_await write_exactly(v.stream, std::span<const std::uint8_t>(&b, 1));
    };
    std::optional<Status> out;
    Session last;
    const InvitationKind kind = ListenInvitation{lan_, false, std::nullopt};
    std::thread host([&] { run_host(nets_, host_ns_, tmp_.path(), kind, hooks_, options_, out, last); });

    std::uint16_t p = port.get_future().get();
    std::optional<std::uint8_t> got;
    nets_.run_in(viewer_ns_, [&] {
        asio::io_context io;
        auto viewer = [&]() -> asio::awaitable<void> {
            asio::ip::tcp::endpoint to(asio::ip::make_address("10.78.0.1"), p);
            for (int i = 0; i < 3; ++i) {
                auto s = co_await viewer_connect(to, ViewerOptions());
                // Ten characters with letters in them cannot equal an eight-digit code, so each
                // attempt fails.
                if (s) co_await viewer_pair(*s, SecretString(std::string("wrong-code")));
            }
            // Blocks the viewer's thread; the host goes on because it has its own thread and
            // io_context.
            second_code.get_future().wait();
            std::string code;
            {
                std::lock_guard lock(m);
                code = codes.back().first;
            }
            auto s = co_await viewer_connect(to, ViewerOptions());
            if (!s) co_return;
            auto paired = co_await viewer_pair(*s, SecretString(code));
            if (!paired.received_cb) co_return;
            std::uint8_t b = 0;
            if (co_await read_exactly(*s, std::span(&b, 1))) got = b;
        };
        asio::co_spawn(io, viewer(), asio::detached);
        io.run_for(20s);
    });
    host.join();
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out) << out->error().message;
    EXPECT_EQ(got, 'S');
    EXPECT_EQ(handed, "10.78.0.2");
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_NE(codes[0].first, codes[1].first);
    EXPECT_GE(codes[1].second - codes[0].second, 400ms);
    EXPECT_EQ(last.state, "Authenticated");
    EXPECT_EQ(last.peer, "10.78.0.2");
    EXPECT_EQ(last.network.phase, Phase::Authenticated);
    EXPECT_EQ(last.cipher, "X25519 + ML-KEM-768");
    EXPECT_EQ(last.fingerprint, std::nullopt);
}

// The acceptor listens but does not accept. The kernel still completes the TCP handshake from the
// backlog, so the host connects and then waits for bytes that do not come, until the 300 ms limit
// ends it.
TEST_F(InvitationLan, SilentWaitingViewerTimesOut) {
    options_.viewer_connect_limit = 300ms;
    hooks_.offer = [](const InvitationOffer&) -> asio::awaitable<Status> { co_return Status{}; };
    hooks_.session = [](MetViewer&) -> asio::awaitable<Status> { co_return fail("unexpected session"); };
    std::promise<std::uint16_t> port;
    std::promise<void> done;
    std::thread viewer([&] {
        nets_.run_in(viewer_ns_, [&] {
            asio::io_context io;
            asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("10.78.0.2"), 0});
            port.set_value(silent.local_endpoint().port());
            // Keeps the listening socket open until run_host has returned; closing it earlier
            // could reset the connection and give an error other than the timeout.
            done.get_future().wait();
        });
    });
    std::optional<Status> out;
    Session last;
    // The future makes this wait until the acceptor is listening, so the host cannot connect too
    // soon.
    const InvitationKind kind = ViewerConnectInvitation{"10.78.0.2", port.get_future().get(),
                                                        SecretString(std::string("12345678"))};
    run_host(nets_, host_ns_, tmp_.path(), kind, hooks_, options_, out, last);
    done.set_value();
    viewer.join();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().message, kViewerTimedOut);
    EXPECT_EQ(last.state, "Connecting to viewer");
    EXPECT_EQ(last.network.phase, Phase::Connecting);
}

}  // namespace
}  // namespace tarnvex
