// The video service: one accepted agent connection becomes a raw Annex B stream from the encoder
// worker, the in-process encoder (--video) or FFmpeg (the other options).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/src/native/video_watchdog.h"
#include "platform/error.h"
#include "platform/local_socket.h"
#include "platform/process.h"

namespace tarnvex {

// The encoder worker: Quenmark beside the running executable, without a console window.
Result<SpawnOptions> worker_command();
// FFmpeg capturing the desktop with gdigrab and encoding with the hardware encoder family of
// TARNVEX_WINDOWS_GPU, for one of the options other than --video.
Result<SpawnOptions> ffmpeg_command(std::string_view option);
// Frames per second the worker path captures at for the option.
std::uint32_t worker_capture_rate(std::string_view option);

// video-worker.json while an encoder child runs; removed when dropped.
class VideoWorkerRecord {
public:
    explicit VideoWorkerRecord(std::string path) : path_(std::move(path)) {}
    VideoWorkerRecord(VideoWorkerRecord&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    VideoWorkerRecord& operator=(VideoWorkerRecord&&) = delete;
    ~VideoWorkerRecord();

private:
    std::string path_;
};

// Writes "[agent pid,child pid]"; any failure gives no record and the stream goes on.
std::optional<VideoWorkerRecord> write_video_worker_record(std::uint32_t child_pid);

// Parameters that tests change; the agent uses the defaults.
struct VideoServiceOptions {
    WatchdogLimits watchdog;
    // In place of Quenmark beside the running executable.
    std::optional<std::string> worker_program;
};

// Serves one video stream on the connection until it ends.
Status serve_video(std::string_view option, std::unique_ptr<VideoConnection> connection,
                   const VideoServiceOptions& options = {});

// Serves one video stream in the mode of the option word ("--video", "--video-vaapi",
// "--video-hevc-high", "--video-hevc-ultra", "--video-h264-eco") on the connected stream;
// returns when the stream ends. The caller holds the capture lock and screen.lock meanwhile.
Status serve_video(std::string_view option_word, const LocalStream& stream);

}  // namespace tarnvex
