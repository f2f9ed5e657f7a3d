/*
 * Runs relay_video on real shell children and checks what was relayed, how long it took and that
 * the child is gone; one test drives a VideoWatchdog directly from a second thread. The scripts
 * play encoders that stop, stall or go on, and a Collected shared with the test keeps the bytes
 * after relay_video has dropped the connection. Times are real, so the upper bounds leave room for
 * a slow machine.
 */
#include "host/src/native/video_watchdog.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct Collected {
    std::mutex m;
    std::string bytes;
    bool broken = false;
};

class TestConnection final : public VideoConnection {
public:
    explicit TestConnection(std::shared_ptr<Collected> c) : c_(std::move(c)) {}
    Status write(std::span<const std::uint8_t> b) override {
        std::lock_guard lock(c_->m);
        if (c_->broken) return fail("Broken pipe");
        c_->bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
    }
    Result<std::unique_ptr<VideoConnection>> duplicate() override { return std::make_unique<TestConnection>(c_); }

private:
    std::shared_ptr<Collected> c_;
};

// Standard output must be a pipe, which relay_video requires. Scripts that end in exec sleep
// replace the shell, so the kill hits the sleeping process itself.
Process shell_child(const std::string& script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    auto p = spawn_process(o);
    EXPECT_TRUE(p) << p.error().message;
    return std::move(*p);
}

// Signal 0 only asks whether the process exists. A killed child that was not reaped still exists,
// so ESRCH shows that both steps were done.
bool gone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

TEST(VideoWatchdog, LimitsAndEnds) {
    signal(SIGPIPE, SIG_IGN);
    const WatchdogLimits limits{600ms, 250ms};
    struct Case {
        const char* name;
        const char* script;
        bool had_output;
        const char* bytes;
        // The lower bounds follow from limits and sleeps: gap has 100 ms up to its second chunk
        // plus 250 ms idle, so 350 ms; steady sleeps six times 150 ms, 900 ms in all, and its
        // bound lies a little lower.
        std::chrono::milliseconds at_least, below;
    } cases[] = {
        // One chunk, then silence: killed one idle limit after the chunk.
        {"one chunk", "printf abc; exec sleep 30", true, "abc", 250ms, 2000ms},
        // Nothing at all: killed at the first-chunk limit.
        {"silent", "exec sleep 30", false, "", 600ms, 2000ms},
        // Output ends at once: no waiting for any limit.
        {"exits", "exit 3", false, "", 0ms, 500ms},
        // Steady output within the idle limit keeps it alive until it ends by itself.
        {"steady", "for i in 1 2 3 4 5 6; do printf x; sleep 0.15; done", true, "xxxxxx", 850ms, 3000ms},
        // A gap longer than the idle limit ends it.
        {"gap", "printf a; sleep 0.1; printf b; sleep 0.6; printf c; exec sleep 30", true, "ab", 350ms, 2000ms},
    };
    for (const auto& c : cases) {
        auto collected = std::make_shared<Collected>();
        Process child = shell_child(c.script);
        // Read now, because the child is moved into relay_video below.
        const auto pid = child.pid();
        auto begin = clock_type::now();
        auto r = relay_video(std::move(child), std::make_unique<TestConnection>(collected), limits);
        auto took = clock_type::now() - begin;
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->had_output, c.had_output) << c.name;
        EXPECT_EQ(collected->bytes, c.bytes) << c.name;
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LT(took, c.below) << c.name;
        EXPECT_TRUE(gone(pid)) << c.name << ": the child outlived its stream";
    }
}

TEST(VideoWatchdog, ConnectionFailureEndsTheRelayAndTheChild) {
    auto collected = std::make_shared<Collected>();
    collected->broken = true;
    Process child = shell_child("while :; do printf data; sleep 0.05; done");
    const auto pid = child.pid();
    // Both limits are far longer than the first write should take, so the error comes from the
    // connection and not from a stall.
    auto r = relay_video(std::move(child), std::make_unique<TestConnection>(collected), WatchdogLimits{5s, 5s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Broken pipe");
    EXPECT_TRUE(gone(pid));
}

TEST(VideoWatchdog, WaitReturnsWhenTheRelayEnds) {
    VideoWatchdog dog;
    std::thread relay([&] {
        std::this_thread::sleep_for(50ms);
        dog.mark_video_frame();
        std::this_thread::sleep_for(50ms);
        dog.relay_ended();
    });
    auto begin = clock_type::now();
    // The relay ends after about 100 ms; returning within 2 s shows that its end wakes the waiter,
    // as the idle limit alone would take 4 s.
    EXPECT_EQ(dog.wait_video_stall(10s, 4s), VideoWatchdog::WaitEnd::RelayEnded);
    EXPECT_LT(clock_type::now() - begin, 2s);
    relay.join();
}

}  // namespace
}  // namespace tarnvex
