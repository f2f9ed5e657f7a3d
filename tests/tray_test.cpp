// The status-only monitor (`tarnvex-host tray`) run as its own process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

class TrayMonitor : public ::testing::Test {
protected:
    void SetUp() override { test::make_dir(state()); }
    void TearDown() override {
        for (Process* p : {&monitor_, &holder_}) {
            if (p->valid() && !exited(*p)) {
                (void)p->kill();
                (void)p->wait();
            }
        }
    }
    static bool exited(Process& p) {
        auto r = p.try_wait();
        return !r || r->has_value();
    }
    std::string state(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), ".tarnvex");
        return name.empty() ? dir : join_path(dir, name);
    }
    Captured run(std::vector<std::string> args) { return test::run_host(home_.path(), std::move(args)); }

    // Starts the monitor and waits until it holds monitor.lock.
    void start_monitor() {
        SpawnOptions o;
        o.program = test::program_path("tarnvex-host");
        o.args = {"tray"};
        o.env = test::profile_env(home_.path());
        // Under Wine the first window of a prefix starts its desktop process, which keeps any pipe
        // given to the monitor open; the monitor prints nothing anyway.
        o.in = Stdio::Null;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto p = spawn_process(o);
        ASSERT_TRUE(p) << flatten(p.error());
        monitor_ = std::move(*p);
        auto end = std::chrono::steady_clock::now() + 30s;
        while (!monitor_lock_held()) {
            ASSERT_FALSE(exited(monitor_)) << "the monitor ended";
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no monitor lock after 30 s";
            std::this_thread::sleep_for(50ms);
        }
    }
    bool monitor_lock_held() {
        auto r = test::run_program(test::test_program_path("tx-lock-holder"), home_.path(),
                                   {"check", state(), "monitor.lock"});
        return r.exit_code == 0;
    }
    // A stand-in agent: holds agent.lock until its standard input closes.
    void start_agent_holder() {
        SpawnOptions o;
        o.program = test::test_program_path("tx-lock-holder");
        o.args = {"holder", state(), "agent.lock"};
        o.env = test::profile_env(home_.path());
        o.in = Stdio::Pipe;
        o.out = Stdio::Pipe;
        auto p = spawn_process(o);
        ASSERT_TRUE(p) << flatten(p.error());
        holder_ = std::move(*p);
        std::byte buf[16];
        auto n = holder_.stdout_pipe.read(buf);
        ASSERT_TRUE(n && *n > 0) << "the holder did not take agent.lock";
    }
    // The monitor's exit code once it ends (-1 while it still runs).
    int finish(std::chrono::milliseconds limit) {
        auto code = monitor_.wait_for(limit);
        return code && code->has_value() ? **code : -1;
    }

    test::TempDir home_;
    Process monitor_;
    Process holder_;
};

TEST_F(TrayMonitor, HoldsTheMonitorLockAndQuitsWhenAnAgentStarts) {
    ASSERT_NO_FATAL_FAILURE(start_monitor());
    auto second = run({"tray"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(test::strip_cr(second.err), "Error: Quenmark tray is already open\n");
    // It keeps running while nothing changes.
    EXPECT_FALSE(monitor_.wait_for(2500ms).value_or(std::optional<int>(-1)).has_value());
    ASSERT_NO_FATAL_FAILURE(start_agent_holder());
    // The next two-second tick sees the agent.
    EXPECT_EQ(finish(10s), 0);
    EXPECT_FALSE(monitor_lock_held());
    // While the agent runs, a new monitor is refused for it.
    auto again = run({"tray"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(test::strip_cr(again.err), "Error: The desktop agent already has a tray icon\n");
}

}  // namespace
}  // namespace tarnvex
