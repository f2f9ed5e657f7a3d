// The real panel under Windows (Wine): it opens its window, stays up and polls its host.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "panel/tests/panel_window_support.h"

namespace tarnvex::test {
namespace {

using namespace std::chrono_literals;

TEST(PanelWindow, OpensItsWindowAndPollsTheHost) {
    RunningPanel panel(kWindowState);
    HWND hwnd = nullptr;
    // Found as soon as it is created; shown once its device is ready.
    for (int i = 0; i < 300; ++i) {
        hwnd = FindWindowW(L"QuenmarkPanelWindow", L"Quenmark Helper");
        if (hwnd && IsWindowVisible(hwnd)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(hwnd, nullptr) << "no window";
    ASSERT_TRUE(IsWindowVisible(hwnd));
    RECT client{};
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right - client.left, 638);
    EXPECT_EQ(client.bottom - client.top, 595);
    for (int i = 0; i < 150; ++i) {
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
}

}  // namespace
}  // namespace tarnvex::test
