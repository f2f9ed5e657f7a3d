// The lock files seen across processes: holders in other processes and the status lines and tray
// checks of tarnvex-host that probe them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/held_process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// A tx-lock-holder process that holds its locks until released; "held" once it holds them all.
class Holder {
public:
    Holder(const std::string& home, const std::string& mode, const std::string& dir, std::vector<std::string> names)
        : process_("tx-lock-holder", home, arguments(mode, dir, std::move(names))) {}
    // The helper prints "held" after its last lock is taken; a refused one writes its error to
    // stderr and prints nothing here. In probe mode the word comes before the loop and means only
    // that probing begins.
    bool held() const { return process_.first_line() == "held"; }
    // Gives the helper's exit code: 0 after a normal end, 2 when its lock was refused because
    // another process has it.
    int release() { return process_.release(); }
    int kill() { return process_.kill(); }

private:
    static std::vector<std::string> arguments(const std::string& mode, const std::string& dir,
                                              std::vector<std::string> names) {
        std::vector<std::string> args = {mode, dir};
        for (auto& n : names) args.push_back(std::move(n));
        return args;
    }
    test::HeldProcess process_;
};


// Gives each test a private profile. The holders get the state folder as an argument while the
// host derives it from the profile, so both must arrive at the same .tarnvex folder, or they would
// lock different files; the activity mode refuses to run when they differ.
class LockStatus : public ::testing::Test {
protected:
    void SetUp() override { test::make_dir(state()); }
    std::string state(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), ".tarnvex");
        return name.empty() ? dir : join_path(dir, name);
    }
    // Once this returns without a failure the locks are in place, so a status run started next
    // must see them. The pointer lets a test release its holders in the order it wants.
    std::unique_ptr<Holder> hold(const std::string& mode, std::vector<std::string> names) {
        auto h = std::make_unique<Holder>(home_.path(), mode, state(), std::move(names));
        EXPECT_TRUE(h->held()) << mode;
        return h;
    }
    Captured run(std::vector<std::string> args) { return test::run_host(home_.path(), std::move(args)); }
    Captured status() {
        auto r = run({"status"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }
    test::TempDir home_;
};

TEST_F(LockStatus, NothingRunningReadsStoppedAndIdleAndCreatesNoLockFile) {
    auto r = status();
    // Ends in the middle of the Nearby line on purpose: the value after that label is not
    // compared.
    const std::string activity =
        "Desktop agent    Stopped\n"
        "Desktop session  Idle\n"
        "File receiver    Idle\n"
        "This account only. Hardware KVM and other remote access are not visible here.\n"
        "Nearby TLS 1.3   ";
    // The leading newline ties the match to the start of a line. The next newline after it ends
    // the Program line, so the text compared begins right below it, which also proves that no
    // other line comes between.
    auto program = r.out.find("\nProgram          ");
    ASSERT_NE(program, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n', program + 1) + 1, activity.size()), activity) << r.out;
    // Probing a lock whose file is missing must count as free without creating the file.
    for (const char* name : {"agent.lock", "link.lock", "screen.lock", "input.lock", "receive.lock"})
        EXPECT_FALSE(test::path_exists(state(name))) << name;
}

TEST_F(LockStatus, SessionLinesFollowTheHeldActivities) {
    // link_line tells whether the link gets a line of its own. Alone, link.lock fills the session
    // line with "Host link connected"; together with screen.lock that line reads "Screen sharing"
    // and the link moves to "Host link: Connected".
    struct Case {
        std::vector<std::string> held;
        const char* word;
        bool link_line;
    };
    const Case cases[] = {
        {{"link.lock"}, "Host link connected", false},
        {{"screen.lock"}, "Screen sharing", false},
        {{"link.lock", "screen.lock"}, "Screen sharing", true},
        {{"input.lock"}, "Remote control connected", false},
        {{"link.lock", "input.lock"}, "Remote control connected", true},
        {{"screen.lock", "input.lock"}, "Screen + remote control", false},
        {{"link.lock", "screen.lock", "input.lock"}, "Screen + remote control", true},
    };
    for (const Case& c : cases) {
        auto holder = hold("activity", c.held);
        auto r = status();
        EXPECT_EQ(test::status_value(r.out, "Desktop session"), c.word) << c.held.size();
        EXPECT_EQ(test::status_value(r.out, "Host link"), c.link_line ? "Connected" : "<missing>") << c.word;
        EXPECT_EQ(test::status_value(r.out, "Desktop agent"), "Stopped");
        EXPECT_EQ(test::status_value(r.out, "File receiver"), "Idle");
        // The holder must be gone before the next round, or its locks would add to the next case.
        EXPECT_EQ(holder->release(), 0);
    }
    EXPECT_EQ(test::status_value(status().out, "Desktop session"), "Idle");
}

TEST_F(LockStatus, FileReceiverStaysConnectedUntilBothReceiversRelease) {
    auto first = hold("activity", {"receive.lock"});
    // Both holders succeed on the same file, so activity locks do not exclude one another, and the
    // line may go back to Idle only after the last release.
    auto second = hold("activity", {"receive.lock"});
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Connected");
    EXPECT_EQ(first->release(), 0);
    auto r = status();
    EXPECT_EQ(test::status_value(r.out, "File receiver"), "Connected");
    EXPECT_EQ(test::status_value(r.out, "Desktop agent"), "Stopped");
    EXPECT_EQ(second->release(), 0);
    EXPECT_EQ(test::status_value(status().out, "File receiver"), "Idle");
}

TEST_F(LockStatus, AgentLockIsSingleInstanceAndDiesWithItsHolder) {
    auto agent = hold("holder", {"agent.lock"});
    EXPECT_EQ(test::status_value(status().out, "Desktop agent"), "Running");
    // Built directly because hold() would report a failure when the helper is refused, which is
    // what is expected here.
    Holder second(home_.path(), "holder", state(), {"agent.lock"});
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.release(), 2);

    auto tray = run({"tray"});
    EXPECT_EQ(tray.exit_code, 1);
    EXPECT_EQ(tray.err, "Error: The desktop agent already has a tray icon\n");
    EXPECT_EQ(tray.out, "");

    // However the holder ends, the system drops its lock.
    agent->kill();
    EXPECT_EQ(test::status_value(status().out, "Desktop agent"), "Stopped");
}

TEST_F(LockStatus, SecondStatusMonitorIsRefused) {
    {
        // The inner block ends this holder's life before the lock is taken again below; otherwise
        // that second attempt would be refused by the first holder.
        auto monitor = hold("holder", {"monitor.lock"});
        auto r = run({"tray"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: Quenmark tray is already open\n");
    }
    // The refused monitor gave the lock back (the running monitor is tested in tray_test).
    EXPECT_TRUE(hold("holder", {"monitor.lock"})->held());
}

TEST_F(LockStatus, ProbeWaitsForAHeldStatusLock) {
    auto agent = hold("holder", {"agent.lock"});
    auto turn = hold("exclusive", {"status.lock"});
    // Started by hand because run_host comes back with the finished result, while this test has to
    // look at the command in the middle of its run.
    SpawnOptions o;
    o.program = test::program_path("tarnvex-host");
    o.args = {"status"};
    o.env = test::profile_env(home_.path());
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    auto p = spawn_process(o);
    ASSERT_TRUE(p) << flatten(p.error());
    // A wait that runs out is not an error: the outer value is there and the inner one is empty.
    // That is the expected result here, since status must still be waiting for its turn.
    auto early = p->wait_for(1500ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value()) << "status ended while status.lock was held";
    EXPECT_EQ(turn->release(), 0);
    // Reads to the end of the output before waiting for the exit, so the child cannot get stuck on
    // a full pipe.
    auto out = read_all(p->stdout_pipe);
    auto code = p->wait_for(30s);
    ASSERT_TRUE(code && code->has_value());
    EXPECT_EQ(**code, 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(test::status_value(test::strip_cr(*out), "Desktop agent"), "Running");
}

// Single-instance holders start again and again while other processes probe their lock; a probe's
// brief test lock must never make a holder believe that another one runs.
TEST_F(LockStatus, HolderStartsNeverMeetAProbeLoop) {
    const bool wine = test::running_under_wine();
    auto probe_a = hold("probe", {"agent.lock"});
    auto probe_b = hold("probe", {"agent.lock"});
    // Even rounds take and drop the lock many times in one process, odd rounds take it once. That
    // makes 15 x 200 + 15 = 3015 attempts, or 3 x 50 + 3 = 153 under Wine.
    const int starts = wine ? 6 : 30;
    for (int i = 0; i < starts; ++i) {
        SpawnOptions o;
        o.program = test::test_program_path("tx-lock-holder");
        o.args = {i % 2 ? "holder" : (wine ? "cycle:50" : "cycle:200"), state(), "agent.lock"};
        o.env = test::profile_env(home_.path());
        auto r = run_captured(o, "", 60s);
        ASSERT_TRUE(r) << flatten(r.error());
        // Exit code 2 would mean that a holder took a probe's short lock for another running
        // instance.
        ASSERT_EQ(r->exit_code, 0) << "start " << i << ": " << r->err;
    }
    // A probe loop ends with 3 if any of its probes failed, so 0 shows that the holders did not
    // disturb the probes either.
    EXPECT_EQ(probe_a->release(), 0);
    EXPECT_EQ(probe_b->release(), 0);
}

}  // namespace
}  // namespace tarnvex
