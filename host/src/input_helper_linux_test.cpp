// The input helper client with the real `tarnvex-host --input` and a running desktop agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "host/src/input_helper.h"
#include "platform/env.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Gives each test a temporary profile directory with input switched on. The variable is set in
// this process too, because start_input_helper runs here and checks input_allowed() itself, while
// the child programs get the same directory through profile_env or run_host.
class HelperWithAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!get_env("DISPLAY")) GTEST_SKIP() << "needs an X display";
        ::signal(SIGPIPE, SIG_IGN);
        // Remembered before it is overwritten, for TearDown to put back.
        saved_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", home_.path());
        ASSERT_EQ(host({"input", "on"}).exit_code, 0);
    }
    void TearDown() override { set_env("LOCALAPPDATA", saved_); }
    Captured host(std::vector<std::string> args) { return test::run_host(home_.path(), std::move(args)); }
    std::string activity() { return test::status_value(host({"status"}).out, "Desktop session"); }
    // Polls, because the agent changes state in its own time: up to 100 tries with 50 ms between
    // them, about 5 seconds plus the time the status runs take.
    bool wait_for_activity(const std::string& word) {
        for (int i = 0; i < 100; ++i) {
            if (activity() == word) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Names the built program explicitly, since the default command would start the running
    // executable, which here is the test itself.
    InputHelperOptions real_helper() {
        InputHelperOptions o;
        SpawnOptions c;
        c.program = test::program_path("tarnvex-host");
        c.args = {"--input"};
        c.env = test::profile_env(home_.path());
        o.command = c;
        return o;
    }
    test::TempDir home_;
    std::optional<std::string> saved_;
};

// Runs the task on a runtime of its own.
template <class F>
void run_on_runtime(F body) {
    asio::io_context io;
    asio::co_spawn(io, body, asio::detached);
    io.run();
}

TEST_F(HelperWithAgent, WithoutAVideoStreamTheStartFindsTheOutputEnded) {
    test::AgentProcess agent(home_.path(), "--agent-video");
    ASSERT_TRUE(agent.ready());
    // Stays empty if the coroutine never gets to its end, which the assertion tells apart from a
    // start that failed.
    std::optional<Status> started;
    auto o = real_helper();
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto start = start_input_helper(o);
        auto helper = co_await std::move(start);
        started = helper ? Status{} : Status(std::unexpected(helper.error()));
    });
    ASSERT_TRUE(started && !started->has_value());
    // The helper closed its output without a full line, which read_reply_blocking reports with
    // this message.
    EXPECT_EQ((*started).error().message, "Incomplete desktop control reply");
}

TEST_F(HelperWithAgent, EventsReachTheDesktopAndDroppingTheHelperEndsTheSession) {
    test::ClipboardTestLock turn;  // the display's pointer is this test's meanwhile
    test::AgentProcess agent(home_.path(), "--agent-video");
    ASSERT_TRUE(agent.ready());
    SpawnOptions v;
    v.program = test::program_path("tarnvex-host");
    v.args = {"--video"};
    v.env = test::profile_env(home_.path());
    v.in = Stdio::Null;
    v.out = Stdio::Null;
    v.err = Stdio::Null;
    auto video = spawn_process(v);
    ASSERT_TRUE(video.has_value());
    KilledOnDrop video_child(std::move(*video));
    // The video stream has to be up first: as the test above shows, the helper gets no Ready
    // without one.
    if (!wait_for_activity("Screen sharing")) GTEST_SKIP() << "the agent serves no video stream in this build";

    std::vector<std::string> seen;
    std::int64_t pid = 0;
    auto o = real_helper();
    run_on_runtime([&]() -> asio::awaitable<void> {
        auto start = start_input_helper(o);
        auto helper = co_await std::move(start);
        if (!helper) {
            seen.push_back("start: " + flatten(helper.error()));
            co_return;
        }
        pid = helper->child.process().pid();
        seen.push_back(activity());
        // A quarter of 65536 across and three quarters down; on a 1280 by 800 display that is x
        // 320 and y 600, as expected below.
        InputCommand move = InputCommand::Events{{Event::Absolute{16384, 49152}}};
        auto op = forward_input_event(*helper, std::move(move));
        auto r = co_await std::move(op);
        seen.push_back(r ? reply_debug_text(*r) : flatten(r.error()));
        auto where = test::run_program("/usr/bin/xdotool", home_.path(), {"getmouselocation"});
        // Keeps only the coordinates from output such as "x:320 y:600 screen:0".
        seen.push_back(where.out.substr(0, where.out.find(" screen")));
    });
    // The helper was a local of the coroutine, so it is already gone here.
    EXPECT_EQ(seen, (std::vector<std::string>{"Screen + remote control", "Ok", "x:320 y:600"}));
    // The child was killed and reaped with the helper; the agent's session has ended.
    ASSERT_GT(pid, 0);
    // Signal 0 only tests whether the process exists. A killed child that had not been reaped
    // would still be found, so the failure shows both steps happened.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_TRUE(wait_for_activity("Screen sharing"));
}

}  // namespace
}  // namespace tarnvex
