// The input service end to end: the agent with a running video stream, `tarnvex-host --input`
// fed JSON lines, and what reaches the X display of the test.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/env.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::HostClient;

const std::string kReady = "\"Ready\"\n";
const std::string kOk = "\"Ok\"\n";
const std::string kDenied = "\"Denied\"\n";

Captured run_tool(std::string program, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    auto r = run_captured(o, {}, 10s);
    EXPECT_TRUE(r.has_value()) << "cannot run " << o.program;
    return r ? *r : Captured{};
}

std::pair<int, int> pointer() {
    auto out = run_tool("/usr/bin/xdotool", {"getmouselocation"}).out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("x:(\\d+) y:(\\d+)"))) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

// A program that runs until the object goes.
class Running {
public:
    Running(SpawnOptions o) {
        auto p = spawn_process(o);
        EXPECT_TRUE(p.has_value()) << "cannot start " << o.program;
        if (p) process_ = std::move(*p);
    }
    ~Running() {
        if (!process_.valid()) return;
        (void)process_.kill();
        (void)process_.wait();
    }
    Process& process() { return process_; }

private:
    Process process_;
};

class InputService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!get_env("DISPLAY")) GTEST_SKIP() << "needs an X display";
    }
    Captured host(std::vector<std::string> args, std::string_view input = {}) {
        return test::run_host(home_.path(), std::move(args), input);
    }
    std::string activity() { return test::status_value(host({"status"}).out, "Desktop session"); }
    // A viewer's video stream, its pictures thrown away.
    std::unique_ptr<Running> start_video() {
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = {"--video"};
        o.env = test::profile_env(home_.path());
        o.in = Stdio::Null;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        return std::make_unique<Running>(o);
    }
    bool wait_for_activity(const std::string& word) {
        for (int i = 0; i < 100; ++i) {
            if (activity() == word) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    test::TempDir home_;
};

TEST_F(InputService, WithoutAVideoStreamTheInputStreamClosesWithoutReady) {
    ASSERT_EQ(host({"input", "on"}).exit_code, 0);
    AgentProcess agent(home_.path(), "--agent-video");
    ASSERT_TRUE(agent.ready());
    // Sent nothing: a line left unread would make the agent's close a reset.
    auto r = host({"--input"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: the desktop agent gave nothing\n");
}

TEST_F(InputService, EventsAndClipboardCommandsReachTheDesktop) {
    // The display's pointer, keyboard focus and clipboard are this test's alone meanwhile.
    test::ClipboardTestLock turn;
    ASSERT_EQ(host({"input", "on"}).exit_code, 0);
    AgentProcess agent(home_.path(), "--agent-video");
    ASSERT_TRUE(agent.ready());
    auto video = start_video();
    if (!wait_for_activity("Screen sharing")) GTEST_SKIP() << "the agent serves no video stream in this build";

    SpawnOptions w;
    w.program = test::test_program_path("tx-input-window");
    w.args = {"copied by the window"};
    w.out = Stdio::Pipe;
    w.in = Stdio::Null;
    Running window(w);
    int events = static_cast<int>(window.process().stdout_pipe.get());
    ASSERT_NE(test::read_until(events, "ready\n", 5s).find("ready\n"), std::string::npos);

    HostClient input(home_.path(), {"--input"});
    ASSERT_EQ(input.read_line(), kReady);
    EXPECT_EQ(activity(), "Screen + remote control");

    auto send = [&](const std::string& line) {
        input.send(line + "\n");
        return input.read_line();
    };
    EXPECT_EQ(send(R"({"Events":[{"Absolute":{"x":32768,"y":32768}}]})"), kOk);
    EXPECT_EQ(pointer(), std::make_pair(640, 400));
    EXPECT_EQ(send(R"({"Events":[{"Relative":{"dx":10,"dy":-5}}]})"), kOk);
    EXPECT_EQ(pointer(), std::make_pair(650, 395));
    EXPECT_EQ(send(R"({"Events":[{"Absolute":{"x":0,"y":0}}]})"), kOk);
    EXPECT_EQ(pointer(), std::make_pair(0, 0));

    // A click, a wheel notch and a typed "a" with a repeated press that is skipped.
    EXPECT_EQ(send(R"({"Events":[{"Button":{"button":0,"down":true}},{"Button":{"button":0,"down":false}},)"
                   R"({"Wheel":{"dx":0,"dy":1}},{"Key":{"usage":4,"down":true}},{"Key":{"usage":4,"down":true}},)"
                   R"({"Key":{"usage":4,"down":false}}]})"),
              kOk);
    std::string seen = test::read_until(events, "key up a\n", 5s);
    EXPECT_EQ(seen, "button down 1\nbutton up 1\nbutton down 4\nbutton up 4\nkey down a\nkey up a\n");

    // Clipboard commands: refused while their flag is off, carried out once it is on.
    EXPECT_EQ(send(R"("Copy")"), kDenied);
    EXPECT_EQ(send(R"({"Paste":"from the viewer"})"), kDenied);
    ASSERT_EQ(host({"clipboard", "on"}).exit_code, 0);
    EXPECT_EQ(send(R"({"Paste":"from the viewer"})"), kOk);
    seen = test::read_until(events, "pasted from the viewer\n", 5s);
    EXPECT_NE(seen.find("key down Control_L\nkey down v\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("pasted from the viewer\n"), std::string::npos) << seen;
    EXPECT_EQ(run_tool("/usr/bin/xclip", {"-o", "-selection", "clipboard"}).out, "from the viewer");

    EXPECT_EQ(send(R"("Copy")"), "{\"Text\":\"copied by the window\"}\n");
    seen = test::read_until(events, "copied\n", 5s);
    EXPECT_NE(seen.find("key down Control_L\nkey down c\ncopied\n"), std::string::npos) << seen;

    // A held key is let go when allow-input goes off; the stream then closes without a reply.
    EXPECT_EQ(send(R"({"Events":[{"Key":{"usage":225,"down":true}}]})"), kOk);
    EXPECT_NE(test::read_until(events, "key down Shift_L\n", 5s).find("key down Shift_L\n"), std::string::npos);
    ASSERT_EQ(host({"input", "off"}).exit_code, 0);
    input.send("{\"Events\":[]}\n");
    EXPECT_EQ(input.read_line(), "");
    EXPECT_NE(test::read_until(events, "key up Shift_L\n", 5s).find("key up Shift_L\n"), std::string::npos);
    EXPECT_EQ(input.wait(), 0);
    EXPECT_TRUE(wait_for_activity("Screen sharing"));
}

TEST_F(InputService, SilentViewerLosesTheSessionAndASecondSessionWaitsItsTurn) {
    ASSERT_EQ(host({"input", "on"}).exit_code, 0);
    AgentProcess agent(home_.path(), "--agent-video");
    ASSERT_TRUE(agent.ready());
    auto video = start_video();
    if (!wait_for_activity("Screen sharing")) GTEST_SKIP() << "the agent serves no video stream in this build";

    HostClient first(home_.path(), {"--input"});
    ASSERT_EQ(first.read_line(), kReady);
    auto second = host({"--input"});
    EXPECT_EQ(second.err, "Error: the desktop agent gave nothing\n");
    // Three seconds of silence end the session.
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(first.read_line(6s), "");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2500ms);
    EXPECT_EQ(first.wait(), 0);
    // The end of the video stream ends the next session.
    HostClient third(home_.path(), {"--input"});
    ASSERT_EQ(third.read_line(), kReady);
    video.reset();
    // The stream ends at its next write to the closed connection; its token goes before
    // screen.lock is released.
    EXPECT_TRUE(wait_for_activity("Remote control connected"));
    third.send("{\"Events\":[]}\n");
    EXPECT_EQ(third.read_line(), "");
}

}  // namespace
}  // namespace tarnvex
