// There is no notification area on Linux: the headless loop keeps the tray's timer duties and
// follows the refresh message, and nothing is shown.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/src/locks.h"
#include "host/src/native/tray.h"

namespace tarnvex {

namespace {

// The loop that the refresh hook wakes; set while a headless tray runs.
struct RefreshSignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
};
std::atomic<RefreshSignal*> refresh_target{nullptr};
std::mutex post_mutex;

void wake_headless_tray() {
    // A poster holds post_mutex while it uses the signal, so clearing the target and then taking
    // post_mutex once is enough to know that no post still reaches a finished loop.
    std::lock_guard guard(post_mutex);
    if (RefreshSignal* s = refresh_target.load()) {
        std::lock_guard lock(s->mutex);
        s->pending = true;
        s->wake.notify_one();
    }
}

}  // namespace

Status run_headless_tray(const HeadlessTrayOptions& options) {
    RefreshSignal signal;
    bool receiving = receiving_files();
    auto show = [&] {
        if (options.show) options.show(tray_look(options.status_only, activity_status(), receiving));
    };
    refresh_target.store(&signal);
    set_refresh_hook(&wake_headless_tray);
    struct Unregister {
        ~Unregister() {
            set_refresh_hook(nullptr);
            refresh_target.store(nullptr);
            std::lock_guard guard(post_mutex);
        }
    } unregister;
    show();

    auto next_tick = std::chrono::steady_clock::now() + options.period;
    for (;;) {
        bool refresh = false;
        {
            std::unique_lock lock(signal.mutex);
            signal.wake.wait_until(lock, next_tick, [&] { return signal.pending; });
            refresh = signal.pending;
            signal.pending = false;
        }
        if (std::chrono::steady_clock::now() >= next_tick) {
            next_tick += options.period;
            if (options.status_only) {
                // An agent brings its own icon; a failed probe ends the monitor too.
                auto agent = agent_running();
                if (!agent || *agent) return {};
            } else if (stop_requested()) {
                return {};
            }
            bool now = receiving_files();
            if (now != receiving) refresh = true;
            receiving = now;
        }
        if (refresh) show();
    }
}

Status run_tray(bool video, bool status_only) {
    HeadlessTrayOptions options;
    options.video = video;
    options.status_only = status_only;
    return run_headless_tray(options);
}

}  // namespace tarnvex
