// Watches the output of an encoder child while a relay thread copies it to the viewer: the child
// is killed when the relay has ended, when the first output is late, or when output stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "host/src/native/software.h"
#include "platform/error.h"
#include "platform/process.h"

namespace tarnvex {

// The connection a video stream writes to.
class VideoConnection : public ByteSink {
public:
    // A second handle of the same connection.
    virtual Result<std::unique_ptr<VideoConnection>> duplicate() = 0;
};

class VideoWatchdog {
public:
    // Relay side: a chunk went through (the first one wakes the waiter).
    void mark_video_frame();
    // Relay side: the relay is over (closes the wake channel).
    void relay_ended();
    enum class WaitEnd { RelayEnded, Stall };
    // Waiting side: returns when the relay ended, or when no first chunk came within `first` or
    // no chunk within `idle` of the last one.
    WaitEnd wait_video_stall(std::chrono::nanoseconds first, std::chrono::nanoseconds idle);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> last_chunk_;
    int messages_ = 0;
    bool closed_ = false;
};

struct WatchdogLimits {
    std::chrono::nanoseconds first_chunk = std::chrono::seconds(10);
    std::chrono::nanoseconds idle = std::chrono::seconds(4);
};

struct RelayOutcome {
    bool had_output = false;
};

// Copies the child's standard output to the connection until the output ends, a copy fails or the
// watchdog sees a stall; the child is then killed and reaped in every case but a failed wait.
Result<RelayOutcome> relay_video(Process child, std::unique_ptr<VideoConnection> connection,
                                 WatchdogLimits limits = {});

}  // namespace tarnvex
