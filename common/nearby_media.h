// The media side of a Nearby session: the video child that encodes the screen, and the loop
// that carries video, input, clipboard, files and diagnostics between viewer and host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/input_records.h"
#include "common/metrics_records.h"
#include "common/nearby_async.h"
#include "common/nearby_helpers.h"
#include "common/nearby_pipe.h"
#include "common/nearby_records.h"
#include "common/nearby_tls.h"
#include "platform/error.h"

namespace tarnvex {

// ---- Video child ----

inline constexpr int kVideoModeHevcHigh = 0;  // --video-hevc-high
inline constexpr int kVideoModeH264Eco = 1;   // --video-h264-eco
inline constexpr int kVideoModeH264 = 2;      // --video
inline constexpr std::size_t kVideoReadBuffer = 65536;

inline constexpr std::string_view kNoVideoText = "No video. Check capture permissions and recorder.";
inline constexpr std::string_view kCaptureTimedOutText = "Capture startup timed out";

std::string_view video_mode_option(int mode);

// Start time-outs per try; the programs use the defaults, tests shorten them.
struct VideoStartLimits {
    VideoStartLimits();
    std::chrono::steady_clock::duration quick;       // every mode of a quick start
    std::chrono::steady_clock::duration normal;      // modes 0 and 1
    std::chrono::steady_clock::duration normal_mode2;
    std::chrono::steady_clock::duration pause;       // between tries, not after mode 2
};

// A running video child; dropping it kills the child.
class VideoProcess {
public:
    VideoProcess();
    VideoProcess(VideoProcess&&) noexcept;
    VideoProcess& operator=(VideoProcess&&) noexcept;
    ~VideoProcess();

    int mode() const { return mode_; }
    bool hevc() const { return mode_ == kVideoModeHevcHigh; }
    // The next bytes of the encoded stream, those that arrived during the start first; 0 at
    // the end.
    asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer);

private:
    friend asio::awaitable<Result<VideoProcess>> spawn_video_process(const HelperLauncher&, int);
    HelperChild child_;
    AsyncPipe output_;
    std::vector<std::uint8_t> first_;
    std::size_t first_at_;
    int mode_;
};

asio::awaitable<Result<VideoProcess>> spawn_video_process(const HelperLauncher& launcher, int mode);
asio::awaitable<Result<VideoProcess>> run_video_process(const HelperLauncher& launcher, const std::vector<int>& modes,
                                                        bool quick, const VideoStartLimits& limits);

}  // namespace tarnvex
