// The headless tray: its stop conditions and the refresh slot it fills while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "host/src/locks.h"
#include "host/src/native/agent.h"
#include "host/src/native/tray.h"
#include "platform/env.h"
#include "platform/lock.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Each test runs the loop on its own thread against lock files in a temporary state folder. The
// looks arrive from that thread, so mutex_ guards looks_ on both sides.
class HeadlessTray : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous value may be absent, so it is kept as an optional for TearDown to put back.
        saved_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", tmp_.path());
        dir_ = open_state_dir().value();
    }
    void TearDown() override { set_env("LOCALAPPDATA", saved_); }

    // Starts the loop on a thread; every look it shows is recorded.
    std::future<Status> start(bool status_only, std::chrono::milliseconds period) {
        HeadlessTrayOptions o;
        o.status_only = status_only;
        o.period = period;
        o.show = [this](const TrayLook& look) {
            std::lock_guard lock(mutex_);
            looks_.push_back(look);
        };
        // The options are copied into the task, but the show callback still points at the fixture.
        // A future from std::async blocks in its destructor until the loop returns, so a test has
        // to bring about a stop condition before it ends.
        return std::async(std::launch::async, [o] { return run_headless_tray(o); });
    }
    std::size_t shown() {
        std::lock_guard lock(mutex_);
        return looks_.size();
    }
    TrayLook last() {
        std::lock_guard lock(mutex_);
        // Needs at least one recorded look, so tests call wait_shown first.
        return looks_.back();
    }
    bool wait_shown(std::size_t n, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        // Polls every 5 ms, since the looks come without a signal; false means that the limit
        // passed first.
        while (shown() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Takes the named lock the way another holder would. The returned handle carries the lock, so
    // callers keep it in a local for as long as the loop should see it.
    FileHandle hold(std::string_view name) {
        auto f = open_lock_file(join_path(dir_, name), true);
        EXPECT_TRUE(f);
        EXPECT_TRUE(lock_file(*f, LockMode::Exclusive, false));
        return std::move(*f);
    }

    test::TempDir tmp_;
    std::string dir_;
    std::optional<std::string> saved_;
    std::mutex mutex_;
    std::vector<TrayLook> looks_;
};

TEST_F(HeadlessTray, MonitorFollowsRefreshesAndEndsWhenAnAgentStarts) {
    auto tray = start(true, 100ms);
    ASSERT_TRUE(wait_shown(1));
    EXPECT_EQ(last().tooltip, "Quenmark Helper \u00b7 Desktop agent stopped");

    // An activity lock taken in this process reaches the loop through the refresh slot.
    {
        auto link = acquire_activity_lock(ActivityKind::Link);
        ASSERT_TRUE(link);
        ASSERT_TRUE(wait_shown(2));
    }
    // The third look comes from the release of link at the end of the block above.
    ASSERT_TRUE(wait_shown(3));
    // 300 ms spans about three ticks of 100 ms, and with no agent none of them may end the
    // monitor.
    EXPECT_EQ(tray.wait_for(300ms), std::future_status::timeout);

    // A file receiver is seen by the timer, without a refresh.
    auto receive = hold("receive.lock");
    ASSERT_TRUE(wait_shown(4));
    EXPECT_EQ(last().tooltip, "Quenmark Helper \u00b7 Desktop agent stopped \u00b7 Receiving file");
    EXPECT_TRUE(last().active);
    EXPECT_FALSE(last().banner);

    // The next tick finds the agent lock held, and the monitor returns success.
    auto agent = hold("agent.lock");
    ASSERT_EQ(tray.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tray.get());

    // The slot is empty again: refreshes go nowhere.
    auto before = shown();
    post_refresh();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shown(), before);
}

TEST_F(HeadlessTray, MonitorEndsWhenTheAgentProbeFails) {
    auto tray = start(true, 50ms);
    ASSERT_TRUE(wait_shown(1));
    // agent.lock as a folder cannot be opened for the probe.
    test::make_dir(join_path(dir_, "agent.lock"));
    // A probe error takes the same exit as a running agent, so the status is still success.
    ASSERT_EQ(tray.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tray.get());
}

TEST_F(HeadlessTray, AgentTrayShowsTheBannerAndStopsOnlyOnItsExactId) {
    ASSERT_TRUE(write_agent_mode(dir_, false));
    auto id = agent_id();
    ASSERT_TRUE(id);
    auto tray = start(false, 50ms);
    ASSERT_TRUE(wait_shown(1));
    EXPECT_EQ(last().tooltip, "Quenmark Helper \u00b7 Idle");
    EXPECT_FALSE(last().banner);
    {
        auto screen = acquire_activity_lock(ActivityKind::Screen);
        ASSERT_TRUE(screen);
        ASSERT_TRUE(wait_shown(2));
        EXPECT_TRUE(last().banner);
        EXPECT_EQ(last().banner_text, "Quenmark  \u00b7  Screen sharing  \u00b7  Stop agent");
    }
    // The id with a newline after it is no match: the loop has to survive about eight 50 ms ticks
    // before the exact id, written below, stops it.
    test::write_text_file(join_path(dir_, "stop-agent"), *id + "\n");
    EXPECT_EQ(tray.wait_for(400ms), std::future_status::timeout);
    test::write_text_file(join_path(dir_, "stop-agent"), *id);
    ASSERT_EQ(tray.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tray.get());
}

}  // namespace
}  // namespace tarnvex
