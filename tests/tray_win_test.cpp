// The status monitor's window, driven from outside as the shell and the user would.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

struct Search {
    DWORD pid;
    const wchar_t* cls;
    bool visible_only;
    HWND found;
};

BOOL CALLBACK match_window(HWND w, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    if (pid == s->pid && wcscmp(cls, s->cls) == 0 && (!s->visible_only || IsWindowVisible(w))) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// A top-level window of the process with that class, waited for up to the limit.
HWND wait_for_window(DWORD pid, const wchar_t* cls, bool visible_only, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Search s{pid, cls, visible_only, nullptr};
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&s));
        if (s.found || std::chrono::steady_clock::now() > end) return s.found;
        std::this_thread::sleep_for(20ms);
    }
}

class TrayMonitorWindow : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_dir(join_path(home_.path(), ".tarnvex"));
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = {"tray"};
        o.env = test::profile_env(home_.path());
        // No pipes: under Wine the desktop process that the first window starts would keep them.
        o.in = Stdio::Null;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto p = spawn_process(o);
        ASSERT_TRUE(p) << flatten(p.error());
        monitor_ = std::move(*p);
        window_ = wait_for_window(static_cast<DWORD>(monitor_.pid()), L"Quenmark Helper", false, 30s);
        ASSERT_TRUE(window_) << "no tray window";
    }
    void TearDown() override {
        if (monitor_.valid()) {
            auto r = monitor_.try_wait();
            if (r && !r->has_value()) {
                (void)monitor_.kill();
                (void)monitor_.wait();
            }
        }
    }
    int exit_code(std::chrono::milliseconds limit) {
        auto code = monitor_.wait_for(limit);
        return code && code->has_value() ? **code : -1;
    }

    test::TempDir home_;
    Process monitor_;
    HWND window_ = nullptr;
};

TEST_F(TrayMonitorWindow, RefreshesKeepItRunningAndTheBannerButtonEndsIt) {
    EXPECT_FALSE(IsWindowVisible(window_));
    PostMessageW(window_, WM_APP + 2, 0, 0);
    PostMessageW(window_, WM_APP + 1, 0, WM_MOUSEMOVE);
    PostMessageW(window_, WM_COMMAND, 10, 0);  // menu ids come back from the menu, not as commands
    EXPECT_EQ(exit_code(500ms), -1);
    EXPECT_FALSE(IsWindowVisible(window_));
    PostMessageW(window_, WM_COMMAND, 11, 0);
    EXPECT_EQ(exit_code(10s), 0);
}

TEST_F(TrayMonitorWindow, QuitItemOfTheMenuEndsIt) {
    // A click on the icon opens the menu; from the keyboard, Up selects the last item, the quit item.
    PostMessageW(window_, WM_APP + 1, 0, WM_RBUTTONUP);
    HWND menu = wait_for_window(static_cast<DWORD>(monitor_.pid()), L"#32768", true, 10s);
    ASSERT_TRUE(menu) << "the menu did not open";
    EXPECT_EQ(exit_code(200ms), -1);
    PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(exit_code(10s), 0);
}

}  // namespace
}  // namespace tarnvex
