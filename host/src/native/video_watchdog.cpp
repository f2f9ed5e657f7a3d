/*
 * Copies an encoder child's output to a connection on a relay thread while the calling thread
 * waits for the end or a stall. relay_video starts the thread, which marks each chunk in a shared
 * VideoWatchdog and reports its own end; the caller then kills and reaps the child and joins the
 * thread. The mutex guards the watchdog's fields, while the relay result has no lock and may be
 * read only after the join.
 */
#include "host/src/native/video_watchdog.h"

#include <thread>
#include <vector>

namespace tarnvex {

void VideoWatchdog::mark_video_frame() {
    std::lock_guard lock(mutex_);
    auto previous = last_chunk_;
    last_chunk_ = std::chrono::steady_clock::now();
    // Only the first chunk wakes the waiter, to move it from the first limit to the idle one;
    // later chunks just renew the time, which the waiter reads when its timeout runs out.
    if (!previous) {
        ++messages_;
        wake_.notify_all();
    }
}

void VideoWatchdog::relay_ended() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
}

VideoWatchdog::WaitEnd VideoWatchdog::wait_video_stall(std::chrono::nanoseconds first, std::chrono::nanoseconds idle) {
    std::unique_lock lock(mutex_);
    auto timeout = first;
    for (;;) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        wake_.wait_until(lock, deadline, [&] { return messages_ > 0 || closed_; });
        if (messages_ > 0) {
            --messages_;
        } else if (closed_) {
            return WaitEnd::RelayEnded;
        }
        if (!last_chunk_) return WaitEnd::Stall;  // the first limit passed without output
        auto elapsed = std::chrono::steady_clock::now() - *last_chunk_;
        if (elapsed > idle) return WaitEnd::Stall;
        // Waits only for what is left of the idle limit: with 250 ms and a chunk 50 ms ago the
        // next round is 200 ms, so a stall is seen one idle limit after the last chunk.
        timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(idle - elapsed);
    }
}

namespace {

struct RelayResult {
    Result<RelayOutcome> outcome = RelayOutcome{};
    bool fatal = false;
};

Result<RelayOutcome> relay_video_thread(const FileHandle& output, VideoConnection& connection, VideoWatchdog& dog) {
    std::vector<std::uint8_t> buffer(65536);
    bool had_output = false;
    for (;;) {
        auto n = output.read(std::as_writable_bytes(std::span(buffer)));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return RelayOutcome{had_output};
        TX_TRY(connection.write(std::span(buffer.data(), *n)));
        had_output = true;
        dog.mark_video_frame();
    }
}

}  // namespace

Result<RelayOutcome> relay_video(Process child, std::unique_ptr<VideoConnection> connection, WatchdogLimits limits) {
    if (!child.stdout_pipe.valid()) return fail(condition_failed("encoder output is a pipe"));
    // Ownership is shared because a detached relay goes on using both objects after this function
    // has returned.
    auto dog = std::make_shared<VideoWatchdog>();
    auto result = std::make_shared<RelayResult>();
    std::thread relay;
    try {
        relay = std::thread([dog, result, output = std::move(child.stdout_pipe),
                             connection = std::move(connection)]() mutable {
            try {
                result->outcome = relay_video_thread(output, *connection, *dog);
            } catch (...) {
                result->fatal = true;
            }
            // Our end of the child's output and the connection go before the waiter wakes.
            output.close();
            connection.reset();
            dog->relay_ended();
        });
    } catch (...) {
        (void)child.kill();
        (void)child.wait();
        return fail("could not start the video relay");
    }
    dog->wait_video_stall(limits.first_chunk, limits.idle);
    (void)child.kill();  // it may have exited already
    // A child that could not be reaped may still hold the pipe open, and a join could then block.
    if (auto waited = child.wait(); !waited) {
        relay.detach();  // left to finish on its own
        return std::unexpected(waited.error());
    }
    // Must follow the kill, as the relay's read can block until the child's end of the pipe
    // closes.
    relay.join();
    if (result->fatal) return fail("video relay failed");
    return result->outcome;
}

}  // namespace tarnvex
