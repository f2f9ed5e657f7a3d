/*
 * Queues closures for two kinds of thread, each side under its own mutex. Foreground closures and
 * timers collect under mu_ until run_ready drains them, and posting one also calls the waker so
 * that a sleeping loop comes round to that drain. Jobs collect under bg_mu_, where idle workers
 * sleep on bg_cv_ until a job or the stop flag appears. An exception from a closure or job is
 * swallowed, so it ends neither its thread nor the rest of the batch.
 */
#include "panel/src/tasks.h"

#include <algorithm>

namespace tarnvex::panel {

Executor::Executor(std::size_t background_threads) {
    for (std::size_t i = 0; i < background_threads; ++i) threads_.emplace_back([this] { worker(); });
}

Executor::~Executor() {
    {
        std::lock_guard lock(bg_mu_);
        stopping_ = true;
        jobs_.clear();
    }
    bg_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void Executor::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mu_);
    waker_ = std::move(waker);
}

void Executor::wake() {
    std::function<void()> w;
    {
        std::lock_guard lock(mu_);
        // Copied out so that the waker runs without mu_ held; one that posted from inside the lock
        // would deadlock.
        w = waker_;
    }
    if (w) w();
}

void Executor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        ready_.push_back(std::move(fn));
    }
    wake();
}

void Executor::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        timers_.push_back(Timer{Clock::now() + delay, seq_++, std::move(fn)});
    }
    wake();
}

void Executor::background(std::function<void()> job) {
    {
        std::lock_guard lock(bg_mu_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    bg_cv_.notify_one();
}

void Executor::worker() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(bg_mu_);
            bg_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Stopping is tested before the queue, so shutdown wins even if a job is waiting.
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job that throws loses only its own result.
        }
    }
}

bool Executor::run_ready() {
    std::deque<std::function<void()>> now;
    {
        std::lock_guard lock(mu_);
        // Taking the whole queue lets closures run unlocked and post again. What they post lands
        // in the emptied ready_ and waits for the next call, so a closure that reposts itself
        // cannot hold this loop forever.
        now.swap(ready_);
        auto t = Clock::now();
        // Due timers in the order they were due, then in the order they were set.
        std::vector<Timer> due;
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->due <= t) {
                due.push_back(std::move(*it));
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
        std::sort(due.begin(), due.end(),
                  [](const Timer& a, const Timer& b) { return a.due != b.due ? a.due < b.due : a.seq < b.seq; });
        for (auto& d : due) now.push_back(std::move(d.fn));
    }
    for (auto& fn : now) {
        try {
            fn();
        } catch (...) {
        }
    }
    return !now.empty();
}

std::optional<Executor::Clock::time_point> Executor::next_timer() const {
    std::lock_guard lock(mu_);
    std::optional<Clock::time_point> best;
    for (const auto& t : timers_) {
        if (!best || t.due < *best) best = t.due;
    }
    return best;
}

}  // namespace tarnvex::panel
