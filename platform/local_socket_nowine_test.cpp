// AF_UNIX streams (Wine has none; the Linux run covers these).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/local_socket.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Both ends of one connection together with the listener they came from, so that all three stay
// open for the length of a test.
struct Pair {
    LocalListener listener;
    LocalStream client;
    LocalStream server;
};

// One thread can do both sides because connect completes as soon as the connection is queued at
// the listening socket, before accept runs. On a failure the expectation is recorded and the
// affected members stay invalid.
Pair connected_pair(const test::TempDir& tmp) {
    Pair p;
    auto l = LocalListener::bind(tmp.file("s.sock"));
    EXPECT_TRUE(l.has_value()) << (l ? "" : flatten(l.error()));
    if (!l) return p;
    p.listener = std::move(*l);
    auto c = connect_local(tmp.file("s.sock"));
    EXPECT_TRUE(c.has_value());
    auto s = p.listener.accept();
    EXPECT_TRUE(s.has_value());
    if (c) p.client = std::move(*c);
    if (s) p.server = std::move(*s);
    return p;
}

// Makes one read of at most 256 bytes, enough for the short messages here. An empty string means
// the peer ended its direction, which "<error>" keeps apart from a failed read.
std::string read_some(const LocalStream& s) {
    char buf[256];
    auto n = s.read(std::as_writable_bytes(std::span(buf)));
    if (!n) return "<error>";
    return std::string(buf, *n);
}

TEST(LocalSocket, BytesBothWaysAndHalfClose) {
    test::TempDir tmp;
    auto p = connected_pair(tmp);
    ASSERT_TRUE(p.server.valid());
    EXPECT_TRUE(p.server.peer_is_same_user().value_or(false));
    ASSERT_TRUE(p.client.write_all("hello").has_value());
    EXPECT_EQ(read_some(p.server), "hello");
    // The second handle reads the same connection; shutting its write direction ends the
    // server's input while the other direction still flows.
    auto second = p.client.duplicate();
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->shutdown_write().has_value());
    // Closing the duplicate must not end the connection: the client's first handle still receives
    // the reply below.
    second->close();
    EXPECT_EQ(read_some(p.server), "");
    ASSERT_TRUE(p.server.write_all("still here").has_value());
    EXPECT_EQ(read_some(p.client), "still here");
}

// The client stays connected but sends nothing, so only the time-out can end the read.
TEST(LocalSocket, ReadTimeOutIsWouldBlock) {
    test::TempDir tmp;
    auto p = connected_pair(tmp);
    ASSERT_TRUE(p.server.set_read_timeout(100ms).has_value());
    std::byte b;
    auto start = std::chrono::steady_clock::now();
    auto n = p.server.read(std::span(&b, 1));
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(is_would_block(n.error())) << flatten(n.error());
    // Checks that the read really waited, with 10 ms of slack for timer and clock rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

TEST(LocalSocket, WritingToAGonePeerIsAnErrorNotASignal) {
    test::TempDir tmp;
    auto p = connected_pair(tmp);
    p.client.close();
    std::string chunk(65536, 'x');
    Status written;
    // The first writes may still land in the socket buffer.
    for (int i = 0; i < 64 && written; ++i) written = p.server.write_all(chunk);
    EXPECT_FALSE(written.has_value());
}

// Covers a bind onto an ordinary file, a connect to a path where nothing exists, and a path over
// the length limit: the name alone has 120 characters against the 107 allowed.
TEST(LocalSocket, BindRefusesAnExistingPathAndConnectWithoutListener) {
    test::TempDir tmp;
    test::write_text_file(tmp.file("taken"), "");
    EXPECT_FALSE(LocalListener::bind(tmp.file("taken")).has_value());
    EXPECT_FALSE(connect_local(tmp.file("nobody.sock")).has_value());
    EXPECT_FALSE(connect_local(tmp.file(std::string(120, 'a'))).has_value());
}

}  // namespace
}  // namespace tarnvex
