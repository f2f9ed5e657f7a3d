// The tray window in this process: banner, refresh slot and the ways it quits.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/src/locks.h"
#include "host/src/native/agent.h"
#include "host/src/native/tray.h"
#include "host/src/native/tray_window_win.h"
#include "platform/env.h"
#include "platform/wide.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Runs run_tray on a second thread, because it blocks until the tray quits, while the test posts
// messages from its own.
class TrayWindow : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", tmp_.path());
        ASSERT_TRUE(open_state_dir());
    }
    void TearDown() override {
        // A test that failed early may leave the tray running, and the future's destructor would
        // then wait for it without end, so a banner click is posted first. After get() the future
        // is no longer valid and this is skipped.
        if (tray_.valid() && tray_.wait_for(0s) != std::future_status::ready) {
            if (HWND w = tray_window()) PostMessageW(w, WM_COMMAND, kTrayBannerButton, 0);
            tray_.wait();
        }
        // Restored only after the tray thread has ended, since its timer may still read the state
        // directory.
        set_env("LOCALAPPDATA", saved_);
    }
    HWND start(bool video, bool status_only) {
        tray_ = std::async(std::launch::async, [=] { return run_tray(video, status_only); });
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!tray_window()) {
            // The short wait doubles as the polling pause and notices at once when run_tray
            // returns early, which means that it failed to start.
            if (tray_.wait_for(10ms) == std::future_status::ready || std::chrono::steady_clock::now() > end)
                return nullptr;
        }
        return tray_window();
    }
    static std::string banner_text(HWND w) {
        wchar_t buf[256] = {};
        GetWindowTextW(GetDlgItem(w, kTrayBannerButton), buf, 256);
        return narrow(buf);
    }
    // Waits until the banner's visibility is as wanted.
    static bool banner_becomes(HWND w, bool shown) {
        auto end = std::chrono::steady_clock::now() + 5s;
        while ((IsWindowVisible(w) != FALSE) != shown) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    test::TempDir tmp_;
    std::optional<std::string> saved_;
    std::future<Status> tray_;
};

TEST_F(TrayWindow, BannerFollowsActivityLocksThroughTheRefreshSlot) {
    HWND w = start(false, false);
    ASSERT_TRUE(w) << "the tray did not start";
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    EXPECT_EQ(narrow(cls), "Quenmark Helper");
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_EQ(r.right - r.left, 410);
    EXPECT_EQ(r.bottom - r.top, 38);
    EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - 410) / 2);
    EXPECT_EQ(r.top, 8);
    EXPECT_FALSE(IsWindowVisible(w));
    // With no activity the banner text has not been set yet, so the button still has the text it
    // was created with.
    EXPECT_EQ(banner_text(w), "Quenmark Helper");
    {
        // Taking the lock posts the refresh to the tray window of this process.
        auto link = acquire_activity_lock(ActivityKind::Link);
        ASSERT_TRUE(link) << flatten(link.error());
        ASSERT_TRUE(banner_becomes(w, true));
        EXPECT_EQ(banner_text(w), "Quenmark  \u00b7  Host link connected  \u00b7  Stop agent");
        EXPECT_EQ(GetWindowLongPtrW(w, GWL_EXSTYLE) & (WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST),
                  WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
    }
    // Leaving the block released the lock, and that must hide the banner again.
    ASSERT_TRUE(banner_becomes(w, false));

    // The banner button quits the tray; the slot is cleared before the window goes.
    PostMessageW(w, WM_COMMAND, kTrayBannerButton, 0);
    ASSERT_EQ(tray_.wait_for(10s), std::future_status::ready);
    // run_tray reports success when the user quits it; an error is kept for a tray that could not
    // start.
    EXPECT_TRUE(tray_.get());
    EXPECT_EQ(tray_window(), nullptr);
    post_refresh();  // goes nowhere
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(TrayWindow, MonitorNeverShowsTheBannerAndQuitsWhenAnAgentStarts) {
    HWND w = start(false, true);
    ASSERT_TRUE(w) << "the tray did not start";
    auto link = acquire_activity_lock(ActivityKind::Link);
    ASSERT_TRUE(link);
    // Something that must not happen cannot be waited for, so the refresh gets a fixed time to
    // take effect.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(IsWindowVisible(w));
    // Other command values and notify messages change nothing.
    PostMessageW(w, WM_COMMAND, 12, 0);
    PostMessageW(w, WM_APP + 1, 0, WM_MOUSEMOVE);
    PostMessageW(w, WM_APP + 2, 0, 0);
    // A timeout is the wanted result here: the tray is still running.
    EXPECT_EQ(tray_.wait_for(300ms), std::future_status::timeout);

    // Holding agent.lock makes this process look like a running agent, which the monitor notices
    // at its next tick, at most about two seconds later.
    auto agent = try_lock_exclusive_holder(*open_state_dir(), "agent.lock");
    ASSERT_TRUE(agent) << flatten(agent.error());
    ASSERT_EQ(tray_.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(tray_.get());
    EXPECT_EQ(tray_window(), nullptr);
}

TEST_F(TrayWindow, AgentTrayQuitsOnItsStopRequest) {
    // Written before the tray starts, so that there is an agent id for stop_requested to compare
    // with.
    ASSERT_TRUE(write_agent_mode(*open_state_dir(), false));
    auto id = agent_id();
    ASSERT_TRUE(id);
    HWND w = start(false, false);
    ASSERT_TRUE(w);
    // The added newline makes the content differ from the id, so this must not count as a request.
    test::write_text_file(join_path(*open_state_dir(), "stop-agent"), *id + "\n");
    // Longer than the 2000 ms timer period, so at least one tick has seen the file and turned it
    // down.
    EXPECT_EQ(tray_.wait_for(2500ms), std::future_status::timeout);
    // The same file with the bare id is accepted at the next tick.
    test::write_text_file(join_path(*open_state_dir(), "stop-agent"), *id);
    ASSERT_EQ(tray_.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(tray_.get());
}

}  // namespace
}  // namespace tarnvex
