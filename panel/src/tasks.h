// The panel's executors: a foreground queue run on the UI thread (posted closures and timers)
// and a background pool for blocking work. Background threads only post back; they never touch
// the view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnvex::panel {

class Executor {
public:
    using Clock = std::chrono::steady_clock;

    explicit Executor(std::size_t background_threads = 6);
    // Waits for the running background jobs; queued jobs and foreground work are dropped.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Any thread: runs fn on the UI thread at the next run_ready().
    void post(std::function<void()> fn);
    // Any thread: the same after a delay.
    void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Any thread: runs job on a background thread.
    void background(std::function<void()> job);

    // UI thread: runs what is due; true when anything ran.
    bool run_ready();
    // When the next timer is due, if any.
    std::optional<Clock::time_point> next_timer() const;
    // Called (from any thread) when work was posted, so a sleeping UI loop wakes up.
    void set_waker(std::function<void()> waker);

private:
    struct Timer {
        Clock::time_point due;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    void worker();
    void wake();

    mutable std::mutex mu_;
    std::deque<std::function<void()>> ready_;
    std::vector<Timer> timers_;
    std::uint64_t seq_ = 0;
    std::function<void()> waker_;

    std::mutex bg_mu_;
    std::condition_variable bg_cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tarnvex::panel
