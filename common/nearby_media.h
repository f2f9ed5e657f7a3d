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
    // Kills the child and closes its output; a pending read ends with an error.
    void stop();
    bool valid() const { return child_.valid(); }

private:
    friend asio::awaitable<Result<VideoProcess>> spawn_video_process(const HelperLauncher&, int);
    HelperChild child_;
    AsyncPipe output_;
    std::vector<std::uint8_t> first_;
    std::size_t first_at_;
    int mode_;
};

// The encoder kind reported with the metrics of a video child of this mode.
EncoderKind video_encoder_kind(int mode);

asio::awaitable<Result<VideoProcess>> spawn_video_process(const HelperLauncher& launcher, int mode);
asio::awaitable<Result<VideoProcess>> run_video_process(const HelperLauncher& launcher, const std::vector<int>& modes,
                                                        bool quick, const VideoStartLimits& limits);

// ---- Media loop ----

// The session's link to its input helper: one command, one reply, within the helper's limit.
class InputLink {
public:
    virtual ~InputLink();
    virtual asio::awaitable<Result<Reply>> forward(const InputCommand& command) = 0;
};
using InputStarter = std::function<asio::awaitable<Result<std::unique_ptr<InputLink>>>()>;
// An input batch as the viewer sends it (JSON list), checked.
using InputBatchDecoder = std::function<Result<std::vector<Event>>(std::span<const std::uint8_t>)>;
// The metrics sampler: an answer for the request id, or none.
using MetricsSource = std::function<std::optional<MetricsReply>(std::uint64_t, std::optional<EncoderKind>)>;

// Fixed for the session.
struct MediaSwitches {
    MediaSwitches();
    bool control;    // an input helper was started
    bool clipboard;
    bool files;
    bool adaptive;   // granted, and the stream's generation allows it
    bool diagnostics;
};

struct CodecState {
    CodecState();
    bool prefer_h264;
    bool hevc_bad;
    bool hevc_forced;
    bool wants_hevc() const { return (!prefer_h264 || hevc_forced) && !hevc_bad; }
};

// Time limits of the loop; the programs use the defaults, tests shorten them.
struct MediaLimits {
    MediaLimits();
    std::chrono::steady_clock::duration viewer_silence;  // 12 s
    std::chrono::seconds video_silence;                  // 12 whole seconds
    std::chrono::seconds input_lease;                    // 2 whole seconds
    std::chrono::steady_clock::duration tick;            // 1 s
    std::chrono::steady_clock::duration switch_pause;    // 350 ms
    std::chrono::steady_clock::duration file_start;      // 3 s
    std::chrono::steady_clock::duration file_chunk;      // 3 s
    std::chrono::steady_clock::duration file_finish;     // 4 s
    std::chrono::steady_clock::duration unframed_video;  // 12 s
    std::chrono::steady_clock::duration unframed_write;  // 5 s
    std::chrono::steady_clock::duration unframed_input;  // 2 s
    std::chrono::steady_clock::duration record_write;    // 5 s
};

// What the loop needs from outside; kept alive by the caller for the whole loop.
struct MediaContext {
    MediaContext();
    HelperLauncher launcher;
    VideoStartLimits video_limits;
    MediaLimits limits;
    InputStarter start_input;
    InputBatchDecoder decode_batch;
    MetricsSource metrics;
};

inline constexpr std::string_view kUnexpectedOperationText = "Unexpected Nearby operation";

// The record-based loop of a modern stream; takes over the video child and the input helper
// and ends only with the error that ended the session.
asio::awaitable<Error> run_media_loop(NearbyStream& stream, VideoProcess& video, std::unique_ptr<InputLink>& input,
                                      const MediaSwitches& switches, CodecState& codec, const MediaContext& context);

// The unframed mode of generations 1 and 2: raw video out, length-framed input batches in.
// Success only when a viewer without input closes the connection.
asio::awaitable<Status> run_unframed_media(NearbyStream& stream, VideoProcess& video,
                                           std::unique_ptr<InputLink>& input, const MediaContext& context);


}  // namespace tarnvex
