// The real panel on the test display: it opens its window, stays up, polls its host and draws.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "panel/tests/panel_window_support.h"

namespace tarnvex::test {
namespace {

using namespace std::chrono_literals;

std::string run_tool(std::string program, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    auto r = run_captured(o, {}, 20s);
    return r && r->exit_code == 0 ? r->out : std::string();
}

TEST(PanelWindow, OpensItsWindowAndDrawsTheHostState) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    RunningPanel panel(kWindowState);
    std::string id;
    for (int i = 0; i < 150 && id.empty(); ++i) {
        id = run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Quenmark Helper$"});
        if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(id.empty()) << "no window";
    id = id.substr(0, id.find('\n'));
    EXPECT_EQ(run_tool("/usr/bin/xdotool", {"getwindowname", id}), "Quenmark Helper\n");
    std::string geometry = run_tool("/usr/bin/xdotool", {"getwindowgeometry", id});
    EXPECT_NE(geometry.find("638x595"), std::string::npos) << geometry;

    // It keeps polling: the next answer is asked for 2 s after the first.
    for (int i = 0; i < 100; ++i) {
        auto c = panel.calls();
        std::size_t first = c.find("--panel-state\n");
        if (first != std::string::npos && c.find("--panel-state\n", first + 1) != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(panel.running());
    auto calls = panel.calls();
    EXPECT_NE(calls.find("--encoders\n"), std::string::npos) << calls;
    std::size_t first = calls.find("--panel-state\n");
    ASSERT_NE(first, std::string::npos) << calls;
    EXPECT_NE(calls.find("--panel-state\n", first + 1), std::string::npos) << calls;

    // The drawn window: the background colour in a corner, a card's white inside.
    std::string shot = panel.dir.file("shot.png");
    run_tool("/usr/bin/import", {"-window", id, shot});
    EXPECT_EQ(run_tool("/usr/bin/convert", {shot, "-format", "%[pixel:p{4,4}]", "info:"}), "srgb(243,247,245)");
    EXPECT_EQ(run_tool("/usr/bin/convert", {shot, "-format", "%[pixel:p{450,100}]", "info:"}), "srgb(255,255,255)");
}

}  // namespace
}  // namespace tarnvex::test
