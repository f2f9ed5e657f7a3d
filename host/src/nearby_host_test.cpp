/*
 * Checks the pieces an invitation is built from without a desktop or a viewer: codes, instance
 * names, the listener, the session record and the disconnect request. Most groups call plain
 * functions and compare results. The tests that need a coroutine go through run_on, which drives
 * it beside real timers and files until it has a result.
 */
#include "host/src/nearby_host.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// T must be constructible from fail(), as that is the result when the task throws and out stays
// empty. io.run() also finishes other work already queued on io, such as a test's timer.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
        if (!e) out.emplace(std::move(r));
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : T(fail("task threw"));
}

// previous starts out empty, so the first draw has nothing to avoid. The size check means that
// leading zeros are kept.
TEST(NearbyCodes, EightDigitsAndNeverThePrevious) {
    SecretString previous;
    for (int i = 0; i < 2000; ++i) {
        auto code = draw_code(previous);
        ASSERT_TRUE(code);
        ASSERT_EQ(code->view().size(), 8u);
        for (char c : code->view()) ASSERT_TRUE(c >= '0' && c <= '9');
        ASSERT_NE(code->view(), previous.view());
        previous = *code;
    }
}

// A name is a 4-character prefix and 8 upper-case hex digits, 12 in all. The loops draw 100 names,
// and more than 90 must differ.
TEST(NearbyCodes, InstanceNames) {
    std::set<std::string> seen;
    for (bool remembered : {false, true}) {
        for (int i = 0; i < 50; ++i) {
            auto name = instance_name(remembered);
            ASSERT_TRUE(name);
            ASSERT_EQ(name->size(), 12u);
            EXPECT_EQ(name->substr(0, 4), remembered ? "Key-" : "Win-");
            for (char c : name->substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << *name;
            seen.insert(*name);
        }
    }
    EXPECT_GT(seen.size(), 90u);
}

TEST(NearbyListener, TakenPortNamesAddressAndPort) {
    asio::io_context io;
    Ipv4 loopback{{127, 0, 0, 1}};
    auto first = bind_nearby_listener(io.get_executor(), loopback, 0);
    ASSERT_TRUE(first) << first.error().message;
    std::uint16_t port = first->local_endpoint().port();
    auto second = bind_nearby_listener(io.get_executor(), loopback, port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Cannot listen on 127.0.0.1:" + std::to_string(port) +
                                          ". Check the address or choose a free Helper port.");
    EXPECT_FALSE(second.error().causes.empty());
}

TEST(NearbyRecord, AuthenticatedPeer) {
    Session s;
    s.network.tcp_us = 77;
    // The all-zero address selects a fixed peer label and leaves tcp_us at 77, ignoring the 1234
    // passed in. The LAN address below replaces both, so its nullopt clears the old time.
    record_authenticated(s, Ipv4{}, 1234);
    EXPECT_EQ(s.peer, "Zarith USB");
    EXPECT_EQ(s.network.tcp_us, 77u);
    EXPECT_EQ(s.network.phase, Phase::Authenticated);
    record_authenticated(s, Ipv4{{192, 168, 1, 20}}, std::nullopt);
    EXPECT_EQ(s.peer, "192.168.1.20");
    EXPECT_EQ(s.network.tcp_us, std::nullopt);
    EXPECT_EQ(nearby_cipher(true), "X25519");
    EXPECT_EQ(nearby_cipher(false), "X25519 + ML-KEM-768");
}

// The whole text must be one JSON string equal to the id. Whitespace around it is allowed, but a
// bare id, an array or trailing text is refused.
TEST(NearbyDisconnect, OnlyTheIdAsAJsonString) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(is_disconnect_request("\"" + id + "\"", id));
    EXPECT_TRUE(is_disconnect_request(" \"" + id + "\"\n", id));
    EXPECT_FALSE(is_disconnect_request(id, id));
    EXPECT_FALSE(is_disconnect_request("\"ffffffffffffffffffffffffffffffff\"", id));
    EXPECT_FALSE(is_disconnect_request("[\"" + id + "\"]", id));
    EXPECT_FALSE(is_disconnect_request("\"" + id + "\" x", id));
    EXPECT_FALSE(is_disconnect_request("", id));
}

// A host task that waits until it is dropped, noting that it went.
asio::awaitable<Status> wait_forever(bool& dropped) {
    // Declared before the first co_await, so its destructor sets the flag even when the coroutine
    // is destroyed while suspended.
    struct Note {
        bool& flag;
        ~Note() { flag = true; }
    } note{dropped};
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(use_nothrow);
    co_return fail("woke up");
}

asio::awaitable<Status> fail_soon() {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(use_nothrow);
    co_return fail("host failed");
}

// The unquoted id must not end the task. The quoted one is written at 200 ms, and the upper bound
// of 700 ms leaves 500 ms for noticing it. Ending on request counts as success.
TEST(NearbyDisconnect, RequestEndsTheHostTask) {
    test::TempDir dir;
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string path = dir.file("disconnect.json");
    test::write_text_file(path, id);  // without quotes: ignored
    asio::io_context io;
    asio::steady_timer later(io, 200ms);
    later.async_wait([&](std::error_code) { test::write_text_file(path, "\"" + id + "\""); });
    bool dropped = false;
    auto start = std::chrono::steady_clock::now();
    Status r = run_on(io, run_nearby_with_disconnect(path, id, wait_forever(dropped)));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_TRUE(dropped);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 200ms + 350ms + 150ms);
}

// The disconnect file is not created here, so a missing file must neither end the task nor hide
// the host's own error.
TEST(NearbyDisconnect, HostResultWhenItEndsFirst) {
    test::TempDir dir;
    asio::io_context io;
    Status r = run_on(io, run_nearby_with_disconnect(dir.file("disconnect.json"), "id", fail_soon()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "host failed");
}

}  // namespace
}  // namespace tarnvex
