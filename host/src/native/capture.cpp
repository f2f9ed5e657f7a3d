#include "host/src/native/capture.h"

#include <cmath>
#include <span>
#include <thread>

#include "host/src/native/nv12.h"

namespace tarnvex {

bool usable_geometry(const DisplayGeometry& g) {
    auto side_ok = [](std::uint32_t s) { return s % 2 == 0 && s >= 2 && s <= 8192; };
    return g.count == 1 && side_ok(g.width) && side_ok(g.height);
}

Result<CaptureSize> check_display(const DisplayGeometry& g) {
    if (!usable_geometry(g)) return fail(std::string(kExpectedOneDisplay));
    return CaptureSize{g.width, g.height};
}

Result<CaptureSize> check_display() { return check_display(TX_TRY(read_display_geometry())); }

std::chrono::nanoseconds frame_interval(std::uint32_t rate) {
    if (rate == 0) return std::chrono::seconds(1);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(1e9 / static_cast<double>(rate))));
}

Error run_capture_loop(DesktopCapture& capture, CaptureSize size, const CaptureTiming& timing, FrameSink& sink) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    bool sent = false;
    clock::time_point last_write{};
    for (;;) {
        const auto frame_start = clock::now();
        auto geometry = capture.geometry();
        if (!geometry) return geometry.error();
        if (!usable_geometry(*geometry)) return make_error(std::string(kExpectedOneDisplay));
        if (geometry->width != size.width || geometry->height != size.height) return make_error("Display changed");

        auto grabbed = capture.grab();
        if (!grabbed) return grabbed.error();
        if (*grabbed == GrabResult::NoNewFrame) {
            const auto now = clock::now();
            if (sent) {
                if (now - last_write >= timing.repeat_after) {
                    if (auto r = sink.repeat(); !r) return r.error();
                    last_write = clock::now();
                }
            } else if (now - start > timing.first_frame_limit) {
                return make_error("No desktop frame");
            }
            continue;
        }
        if (auto r = sink.frame(capture.pixels()); !r) return r.error();
        sent = true;
        last_write = clock::now();
        const auto used = last_write - frame_start;
        if (used < timing.interval) std::this_thread::sleep_for(timing.interval - used);
    }
}

namespace {

class WorkerFeed final : public FrameSink {
public:
    WorkerFeed(FileHandle pipe, CaptureSize size)
        : pipe_(std::move(pipe)), size_(size), nv12_(nv12_frame_size(size.width, size.height)) {}
    Status frame(const std::uint8_t* bgra) override {
        bgra_to_nv12(bgra, size_.width, size_.height, nv12_.data());
        return repeat();
    }
    Status repeat() override { return pipe_.write_all(std::as_bytes(std::span(nv12_))); }

private:
    FileHandle pipe_;
    CaptureSize size_;
    std::vector<std::uint8_t> nv12_;
};

}  // namespace

Error capture_to_worker(FileHandle pipe, std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
    // Everything made here, the pipe included, is released on return.
    WorkerFeed feed(std::move(pipe), CaptureSize{width, height});
    auto capture = open_desktop_capture(width, height);
    if (!capture) return capture.error();
    CaptureTiming timing;
    timing.interval = frame_interval(rate);
    return run_capture_loop(**capture, CaptureSize{width, height}, timing, feed);
}

}  // namespace tarnvex
