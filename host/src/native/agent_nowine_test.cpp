// One agent connection on a real local socket (Wine has no AF_UNIX; the Linux run covers this).
#include "host/src/native/agent.h"

#include <gtest/gtest.h>

#include <future>

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Plays both ends of a connection: the test body is the client, and a second thread runs the
// agent's side with the fixture's own AgentState.
class AgentConnection : public ::testing::Test {
protected:
    // A fresh home folder means no permission has been granted yet, which the "control disabled"
    // case with video on relies on.
    void SetUp() override {
        saved_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", home_.path());
        auto l = LocalListener::bind(home_.file("a.sock"));
        ASSERT_TRUE(l.has_value()) << (l ? "" : flatten(l.error()));
        listener_ = std::move(*l);
    }
    void TearDown() override { set_env("LOCALAPPDATA", saved_); }

    // Connects, sends the bytes and serves the accepted end on a thread.
    std::future<Status> serve(std::string_view sent, bool video, ConnectionLimits limits = {}) {
        // Connecting before accept works on one thread because the listener's backlog completes
        // the connection.
        auto c = connect_local(home_.file("a.sock"));
        EXPECT_TRUE(c.has_value());
        client_ = std::move(*c);
        // A server that never answers then fails the test instead of hanging it.
        EXPECT_TRUE(client_.set_read_timeout(5s).has_value());
        if (!sent.empty()) {
            EXPECT_TRUE(client_.write_all(sent).has_value());
        }
        auto s = listener_.accept();
        EXPECT_TRUE(s.has_value());
        // The future's destructor waits for the thread, so the captured fixture outlives it even
        // when an assertion leaves the test early.
        return std::async(std::launch::async, [this, s = std::move(*s), video, limits]() mutable {
            return serve_agent_connection(std::move(s), video, state_, limits);
        });
    }
    // Collects until the server closes its end; a read error or timeout ends the loop in the same
    // way, so callers compare the whole text.
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            auto n = client_.read(std::as_writable_bytes(std::span(buf)));
            if (!n || *n == 0) break;
            out.append(buf, *n);
        }
        return out;
    }

    test::TempDir home_;
    std::optional<std::string> saved_;
    LocalListener listener_;
    LocalStream client_;
    AgentState state_;
};

TEST_F(AgentConnection, DesktopStatusByte) {
    for (bool video : {false, true}) {
        auto served = serve("\x06", video);
        // The zero byte needs the counted constructor: a plain "\0" literal would convert to an
        // empty string.
        EXPECT_EQ(read_all(), video ? "\x01" : std::string(1, '\0'));
        EXPECT_TRUE(served.get().has_value());
    }
}

TEST_F(AgentConnection, RefusalsCloseWithoutData) {
    struct Case {
        std::string byte;
        bool video;
        std::string error;
    };
    // 0x08 is the first value past the table, and 0xff shows that the byte is taken as 255, not as
    // -1.
    const Case cases[] = {
        {"\x08", true, "service disabled"},
        {"\xff", true, "service disabled"},
        {"\x01", false, "service disabled"},
        {"\x07", false, "service disabled"},
        {"\x05", false, "control disabled"},
        {"\x05", true, "control disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(static_cast<unsigned char>(c.byte[0])));
        auto served = serve(c.byte, c.video);
        auto result = served.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
        client_.close();
    }
}

TEST_F(AgentConnection, BusyServices) {
    // Without the permission, input would be refused as disabled before it ever tried the control
    // lock.
    ASSERT_TRUE(set_permission("input", true).has_value());
    {
        // Held by the test's thread and tried on the server's; trying a std::mutex its own thread
        // already holds would be undefined.
        std::lock_guard held(state_.capture);
        auto served = serve("\x01", true);
        EXPECT_EQ(served.get().error().message, "capture busy");
    }
    {
        std::lock_guard held(state_.control);
        auto served = serve("\x05", true);
        EXPECT_EQ(served.get().error().message, "control busy");
    }
}

TEST_F(AgentConnection, SilenceEndsTheConnection) {
    ConnectionLimits quick{.read = 200ms, .write = 200ms};
    // No service byte at all.
    auto start = std::chrono::steady_clock::now();
    auto nothing = serve("", false, quick);
    auto r = nothing.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_would_block(r.error())) << flatten(r.error());
    // 20 ms under the limit, to allow for coarse timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 180ms);
    client_.close();

    // A link whose viewer falls silent after one request.
    auto link = serve("\x00{\"op\":\"ping\"}\n"sv, false, quick);
    // The sv suffix above keeps the leading zero byte, which selects the stdio service. This read
    // returns only once the server has waited 200 ms for another request and closed.
    EXPECT_EQ(read_all(),
              "{\"op\":\"hello\",\"version\":1,\"release\":\"0.18.2\",\"os\":\"windows\",\"wake\":false,"
              "\"files\":false,\"read\":false,\"write\":false,\"primary\":false}\n{\"op\":\"pong\"}\n");
    // The link ends with the timeout's error even though its one request was answered.
    auto ended = link.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(is_would_block(ended.error())) << flatten(ended.error());
}

}  // namespace
}  // namespace tarnvex
