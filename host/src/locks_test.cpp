/*
 * Exercises the lock files with real locks in a temporary state folder. The fixture points
 * LOCALAPPDATA there, and hold plays another process by locking a file through a handle of its
 * own. The first tests check what probes and status words report for each kind of holder, the
 * later ones sharing, refresh posts, waiting and refusal. The waiting tests put the blocked call
 * on another thread and take a 200 ms timeout as the sign that it is stuck; the last test runs
 * probes and holders against each other.
 */
#include "host/src/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/lock.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// The hook is a plain function pointer that cannot capture anything, so the count is a global and
// the test using it resets it.
std::atomic<int> refreshes{0};
void count_refresh() { ++refreshes; }

class LocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = get_env("LOCALAPPDATA");
        // Must be set before open_state_dir, or the tests would work in the user's own state
        // folder.
        set_env("LOCALAPPDATA", tmp_.path());
        dir_ = open_state_dir().value();
    }
    void TearDown() override {
        set_env("LOCALAPPDATA", saved_);
        // The hook belongs to the whole process and would otherwise go on counting in later tests.
        set_refresh_hook(nullptr);
    }
    std::string file(std::string_view name) const { return join_path(dir_, name); }
    // A holder of our own: locks belong to the open file, so it counts as another process would.
    FileHandle hold(std::string_view name, LockMode mode) {
        auto f = open_lock_file(file(name), true);
        EXPECT_TRUE(f);
        // Does not wait, so a lock left over by the code under test shows up as a failure and not
        // as a hang.
        EXPECT_TRUE(lock_file(*f, mode, false));
        return std::move(*f);
    }

    test::TempDir tmp_;
    std::string dir_;
    std::optional<std::string> saved_;
};

TEST_F(LocksTest, MissingLockFileIsNotRunningAndStaysMissing) {
    EXPECT_EQ(probe_lock(dir_, "agent.lock", true), false);
    EXPECT_EQ(agent_running(), false);
    EXPECT_FALSE(receiving_files());
    EXPECT_EQ(activity_status(), "Idle");
    // Asking for the status must not create the files it asks about.
    for (const char* name : {"agent.lock", "link.lock", "screen.lock", "input.lock", "receive.lock"})
        EXPECT_FALSE(test::path_exists(file(name))) << name;
}

TEST_F(LocksTest, ProbeAnswersByHolderModeAndAttempt) {
    struct Case {
        std::optional<LockMode> held;
        bool shared_attempt;
        bool running;
    };
    // The six rows pair each state of the file with both kinds of attempt. The one to note is a
    // shared holder with a shared attempt: the two coexist, so the holder goes unseen.
    for (Case c : {Case{std::nullopt, true, false}, Case{std::nullopt, false, false},
                   Case{LockMode::Shared, true, false}, Case{LockMode::Shared, false, true},
                   Case{LockMode::Exclusive, true, true}, Case{LockMode::Exclusive, false, true}}) {
        // Declared inside the loop, so each row's lock is gone before the next row starts.
        FileHandle holder;
        if (c.held) holder = hold("agent.lock", *c.held);
        auto r = probe_lock(dir_, "agent.lock", c.shared_attempt);
        ASSERT_TRUE(r) << flatten(r.error());
        EXPECT_EQ(*r, c.running) << "held " << (c.held ? int(*c.held) : -1) << " shared " << c.shared_attempt;
        // The probe leaves no lock behind.
        if (!c.held) {
            EXPECT_TRUE(hold("agent.lock", LockMode::Exclusive).valid());
        }
    }
    // Unlike the probed files, status.lock is created by a probe that gets as far as its attempt.
    EXPECT_TRUE(test::path_exists(file("status.lock")));
}

TEST_F(LocksTest, ProbeErrorsAreReportedOrReadAsUnavailable) {
    // A folder where a lock file belongs makes the open fail with something other than "not
    // found", which must not read as "not running".
    test::make_dir(file("screen.lock"));
    test::make_dir(file("receive.lock"));
    EXPECT_FALSE(probe_lock(dir_, "screen.lock", false));
    EXPECT_EQ(activity_status(), "Status unavailable");
    EXPECT_FALSE(receiving_files());
    testing::internal::CaptureStdout();
    // agent.lock is missing, so its line is printed as Stopped; the probe of screen.lock then ends
    // the call with an error.
    auto printed = print_activity_status();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(printed);
    // Lines already printed stay.
    EXPECT_EQ(test::strip_cr(out), "Desktop agent    Stopped\n");

    // Without the variable the state folder cannot be found, so each call fails at its first step.
    set_env("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(agent_running().error().message, "missing user profile");
    EXPECT_EQ(activity_status(), "Status unavailable");
    EXPECT_FALSE(receiving_files());
    EXPECT_EQ(lock_monitor().error().message, "missing user profile");
    EXPECT_EQ(acquire_activity_lock(ActivityKind::Link).error().message, "missing user profile");
}

TEST_F(LocksTest, ActivityWordsFollowTheHeldKinds) {
    struct Case {
        bool link, screen, input;
        const char* word;
    };
    for (Case c : {Case{false, false, false, "Idle"}, Case{true, false, false, "Host link connected"},
                   Case{false, true, false, "Screen sharing"}, Case{true, true, false, "Screen sharing"},
                   Case{false, false, true, "Remote control connected"},
                   Case{true, false, true, "Remote control connected"},
                   Case{false, true, true, "Screen + remote control"},
                   Case{true, true, true, "Screen + remote control"}}) {
        // The locks live for one row and are released together at its end, so no kind carries
        // over.
        std::vector<ActivityLock> held;
        if (c.link) held.push_back(acquire_activity_lock(ActivityKind::Link).value());
        if (c.screen) held.push_back(acquire_activity_lock(ActivityKind::Screen).value());
        if (c.input) held.push_back(acquire_activity_lock(ActivityKind::Input).value());
        EXPECT_EQ(activity_status(), c.word);
    }
    EXPECT_EQ(activity_status(), "Idle");
}

TEST_F(LocksTest, SeveralHoldersOfOneKindShareIt) {
    auto first = acquire_activity_lock(ActivityKind::Receive).value();
    auto second = acquire_activity_lock(ActivityKind::Receive).value();
    EXPECT_TRUE(receiving_files());
    // The second holder still has its shared lock, so receiving goes on after the first one
    // leaves.
    release_activity_lock(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(receiving_files());
    // Assigning an empty lock must release the old one at once, without waiting for the end of the
    // scope.
    second = ActivityLock();
    EXPECT_FALSE(receiving_files());
}

TEST_F(LocksTest, RefreshIsPostedOnTakeAndReleaseOnlyWhileHooked) {
    refreshes = 0;
    {
        // Taken and released before a hook is set, so the count stays at 0.
        auto silent = acquire_activity_lock(ActivityKind::Link).value();
    }
    EXPECT_EQ(refreshes, 0);
    set_refresh_hook(count_refresh);
    auto lock = acquire_activity_lock(ActivityKind::Screen).value();
    EXPECT_EQ(refreshes, 1);
    // A move hands the lock over without a post, and the emptied source posts nothing when it is
    // destroyed.
    ActivityLock moved = std::move(lock);
    EXPECT_EQ(refreshes, 1);
    release_activity_lock(moved);
    EXPECT_EQ(refreshes, 2);
    // Releasing an empty lock still posts, which takes the count from 2 to 3.
    release_activity_lock(moved);
    EXPECT_EQ(refreshes, 3);
    {
        auto scoped = acquire_activity_lock(ActivityKind::Input).value();
    }
    // Taking the scoped lock made it 4 and its destructor 5.
    EXPECT_EQ(refreshes, 5);
    set_refresh_hook(nullptr);
    { auto silent = acquire_activity_lock(ActivityKind::Input).value(); }
    EXPECT_EQ(refreshes, 5);
}

TEST_F(LocksTest, ActivityLockWaitsForAProbesAttempt) {
    // A holder's waiting lock waits while someone holds the file exclusively, then gets it.
    FileHandle blocker = hold("link.lock", LockMode::Exclusive);
    // Runs on its own thread because the call blocks until the exclusive lock is gone.
    auto taken = std::async(std::launch::async, [] { return acquire_activity_lock(ActivityKind::Link); });
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The blocker is unlocked but stays open, which shows that the unlock alone lets the waiting
    // holder in.
    ASSERT_TRUE(unlock_file(blocker));
    auto lock = taken.get();
    ASSERT_TRUE(lock) << flatten(lock.error());
    EXPECT_EQ(activity_status(), "Host link connected");
}

TEST_F(LocksTest, MonitorLockIsSingleInstance) {
    auto first = lock_monitor();
    ASSERT_TRUE(first) << flatten(first.error());
    // The refusal works within one process too, since the second call opens the file anew and the
    // lock belongs to the open file.
    auto second = lock_monitor();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Quenmark tray is already open");
    // Closing the handle is enough to free the lock, so the next call succeeds.
    first->close();
    EXPECT_TRUE(lock_monitor());
}

TEST_F(LocksTest, ExclusiveHolderRefusesASecondHolder) {
    auto first = try_lock_exclusive_holder(dir_, "agent.lock");
    ASSERT_TRUE(first) << flatten(first.error());
    EXPECT_EQ(agent_running(), true);
    auto second = try_lock_exclusive_holder(dir_, "agent.lock");
    ASSERT_FALSE(second);
    // The refusal must keep its would-block kind, as callers use that to tell a second holder from
    // a real error.
    EXPECT_TRUE(is_would_block(second.error())) << flatten(second.error());
    first->close();
    EXPECT_EQ(agent_running(), false);
}

TEST_F(LocksTest, ProbeWaitsForAHeldStatusLock) {
    FileHandle agent = hold("agent.lock", LockMode::Exclusive);
    // Holding status.lock here stands for another process in its turn, so the probe has to wait
    // even though the answer for agent.lock is already settled.
    FileHandle status = hold("status.lock", LockMode::Exclusive);
    auto probe = std::async(std::launch::async, [this] { return probe_lock(dir_, "agent.lock", true); });
    EXPECT_EQ(probe.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Ends the turn; the probe then goes ahead and finds the agent's exclusive lock.
    status.close();
    EXPECT_EQ(probe.get(), true);
}

// A holder that takes its lock without waiting never mistakes a probe's test lock for another
// holder.
TEST_F(LocksTest, HoldersWithoutWaitingNeverMeetAProbe) {
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0}, probe_errors{0};
    std::vector<std::thread> probers;
    // Two probers keep taking brief shared locks on agent.lock. Without the turns on status.lock,
    // one of those could refuse an exclusive attempt below.
    for (int t = 0; t < 2; ++t)
        probers.emplace_back([&] {
            while (!stop) {
                if (!probe_lock(dir_, "agent.lock", true)) ++probe_errors;
                ++probes;
            }
        });
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        // Released at the end of each pass, so a refusal can come only from a probe's lock and not
        // from the pass before.
        auto held = try_lock_exclusive_holder(dir_, "agent.lock");
        if (!held) ++refused;
    }
    // Set before the joins, since the probers loop until they see it.
    stop = true;
    for (auto& t : probers) t.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(probe_errors, 0);
    // Shows that probes really ran; without this the zero counts above could pass with nothing
    // tested.
    EXPECT_GT(probes, 0);
}

}  // namespace
}  // namespace tarnvex
