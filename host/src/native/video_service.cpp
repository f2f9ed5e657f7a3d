/*
 * Serves one video stream by trying encoders in turn and relaying their bytes to the connection.
 * serve_video turns exceptions into a Status around serve_video_inner, which demands one active
 * display and then runs the worker if its file exists. A worker without output leads on to the
 * in-process encoder for --video and to FFmpeg for the other options. Both child paths give
 * relay_video a duplicate of the connection, which leaves the original usable for a fallback, and
 * try to keep a record file while the child runs.
 */
#include "common/json_strict.h"
#include "host/src/native/video_service.h"

#include <filesystem>
#include <thread>

#include "host/src/native/capture.h"
#include "host/src/native/software.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

namespace {

constexpr std::string_view kVideoWorkerRecord = "video-worker.json";

// All values are text because they go into the FFmpeg argument list unchanged. The gop counts
// frames: 120 at 60 frames per second is a group of two seconds, 30 at 30 is one second.
struct FfmpegProfile {
    std::string_view option, codec, framerate, gop, bitrate;
};

constexpr FfmpegProfile kFfmpegProfiles[] = {
    {"--video-h264-eco", "h264", "30", "30", "10M"},
    {"--video-vaapi", "h264", "60", "60", "18M"},
    {"--video-hevc-high", "hevc", "60", "120", "22M"},
    {"--video-hevc-ultra", "hevc", "60", "120", "35M"},
};

// The word is both what TARNVEX_WINDOWS_GPU must say and the ending of the encoder name, so hevc
// with qsv becomes hevc_qsv.
struct GpuFamily {
    std::string_view word, arg1, arg2;
};

constexpr GpuFamily kGpuFamilies[] = {
    {"nvenc", "-tune", "ull"},
    {"qsv", "-async_depth", "1"},
    {"amf", "-usage", "ultralowlatency"},
};

// The u8string makes the path be read as UTF-8 instead of the platform's narrow encoding; with the
// error_code overload a missing or unreadable path gives false, not an exception.
bool is_regular_file_at(const std::string& path) {
    std::error_code ec;
    const std::u8string u8(path.begin(), path.end());
    return std::filesystem::is_regular_file(std::filesystem::path(u8), ec);
}
}  // namespace

std::uint32_t worker_capture_rate(std::string_view option) {
    if (option == "--video") return 24;
    if (option == "--video-h264-eco") return 30;
    return 60;
}

Result<SpawnOptions> worker_command() {
    SpawnOptions o;
    o.program = TX_TRY(sibling_program("Quenmark"));
    o.no_window = true;
    return o;
}

Result<SpawnOptions> ffmpeg_command(std::string_view option) {
    SpawnOptions o;
    // A set variable decides alone: a bad value fails the check below and does not fall back to
    // the FFmpeg beside the executable.
    if (auto configured = get_env("TARNVEX_FFMPEG"))
        o.program = *configured;  // taken as it is
    else if (auto beside = sibling_program("ffmpeg"))
        o.program = *beside;
    if (o.program.empty() || !is_absolute_path(o.program) || !is_regular_file_at(o.program))
        return fail("set TARNVEX_FFMPEG to the absolute FFmpeg path");
    o.no_window = true;
    o.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-probesize", "32", "-analyzeduration", "0"};

    const FfmpegProfile* profile = nullptr;
    for (const auto& p : kFfmpegProfiles)
        if (p.option == option) profile = &p;
    std::string word = "nvenc";
    // Bytes that are not UTF-8 count as unset and leave nvenc, while a readable but unknown word
    // leaves the family null and is refused below.
    if (auto gpu = get_env("TARNVEX_WINDOWS_GPU"); gpu && json::valid_utf8(*gpu)) word = *gpu;
    const GpuFamily* family = nullptr;
    for (const auto& f : kGpuFamilies)
        if (f.word == word) family = &f;
    const std::string framerate(profile ? profile->framerate : "60");
    for (const char* a : {"-f", "gdigrab", "-framerate"}) o.args.emplace_back(a);
    o.args.push_back(framerate);
    for (const char* a : {"-draw_mouse", "1", "-i", "desktop"}) o.args.emplace_back(a);
    if (!family) return fail("unknown Windows encoder");
    if (!profile) return fail("unsupported profile");
    const std::string codec(profile->codec);
    // The codec name serves three times: as encoder prefix, bitstream filter prefix and output
    // format. No B-frames and a flush after each packet keep the delay low, and the filter puts a
    // delimiter before each access unit.
    o.args.insert(o.args.end(), {"-an", "-c:v", codec + "_" + std::string(family->word), std::string(family->arg1),
                                 std::string(family->arg2), "-pix_fmt", "nv12", "-bf", "0", "-g",
                                 std::string(profile->gop), "-b:v", std::string(profile->bitrate), "-bsf:v",
                                 codec + "_metadata=aud=insert", "-flush_packets", "1", "-f", codec, "pipe:1"});
    return o;
}

VideoWorkerRecord::~VideoWorkerRecord() {
    // A moved-from record has an empty path, so the file is deleted once, by the last holder.
    if (!path_.empty()) (void)delete_file(path_);
}

std::optional<VideoWorkerRecord> write_video_worker_record(std::uint32_t child_pid) {
    auto dir = open_state_dir();
    if (!dir) return std::nullopt;
    std::string text = "[" + std::to_string(current_process_id()) + "," + std::to_string(child_pid) + "]";
    if (!write_file_replacing(*dir, kVideoWorkerRecord, text)) return std::nullopt;
    return VideoWorkerRecord(join_path(*dir, kVideoWorkerRecord));
}

namespace {

enum class WorkerEnd { Streamed, NoOutput, NotStarted };

// The worker path: Quenmark --encode fed with NV12 frames captured here.
Result<WorkerEnd> run_worker(std::string_view option, VideoConnection& connection, const SpawnOptions& base,
                             const VideoServiceOptions& options) {
    // Taken before the worker is started, so a failure here or in the display check leaves no
    // child to clean up.
    auto relay_connection = TX_TRY(connection.duplicate());
    auto size = TX_TRY(check_display());
    const std::uint32_t rate = worker_capture_rate(option);
    SpawnOptions o = base;
    o.args = {"--encode", std::string(option), std::to_string(size.width), std::to_string(size.height)};
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Inherit;
    auto worker = spawn_process(o);
    if (!worker) {
        // Only --video passes over a worker that cannot start; the other options report the start
        // error and do not go on to FFmpeg.
        if (option == "--video") return WorkerEnd::NotStarted;
        return std::unexpected(worker.error());
    }
    auto record = write_video_worker_record(static_cast<std::uint32_t>(worker->pid()));
    std::thread capture;
    // Until relay_video has taken the child nothing else ends it, so if the thread cannot start,
    // the child is killed and reaped here.
    try {
        capture = std::thread([pipe = std::move(worker->stdin_pipe), size, rate]() mutable {
            try {
                // Its error only ends the capture; the closed pipe then ends the worker.
                (void)capture_to_worker(std::move(pipe), size.width, size.height, rate);
            } catch (...) {
            }
        });
    } catch (...) {
        (void)worker->kill();
        (void)worker->wait();
        return fail("could not start the capture");
    }
    auto relayed = relay_video(std::move(*worker), std::move(relay_connection), options.watchdog);
    // Joined only after relay_video has ended the worker: that closes the reading end of the frame
    // pipe, so a capture still writing gets an error instead of running on.
    capture.join();
    record.reset();
    if (!relayed) return std::unexpected(relayed.error());
    return relayed->had_output ? WorkerEnd::Streamed : WorkerEnd::NoOutput;
}

Status run_ffmpeg(std::string_view option, VideoConnection& connection, const VideoServiceOptions& options) {
    SpawnOptions o = TX_TRY(ffmpeg_command(option));
    // The relay thread gets a handle of its own, which it may keep if waiting for FFmpeg fails.
    auto relay_connection = TX_TRY(connection.duplicate());
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Inherit;
    auto ffmpeg = TX_TRY(spawn_process(o));
    auto record = write_video_worker_record(static_cast<std::uint32_t>(ffmpeg.pid()));
    auto relayed = TX_TRY(relay_video(std::move(ffmpeg), std::move(relay_connection), options.watchdog));
    // Nothing falls back from here: a silent FFmpeg is the stream's failure, not its success.
    if (!relayed.had_output) return fail("the video encoder gave no output");
    return {};
}

Status serve_video_inner(std::string_view option, std::unique_ptr<VideoConnection> connection,
                         const VideoServiceOptions& options) {
    auto geometry = TX_TRY(read_display_geometry());
    if (geometry.count != 1) return fail("one active display required");
    auto worker = TX_TRY(worker_command());
    if (options.worker_program) worker.program = *options.worker_program;
    // A missing worker file is passed over silently, but an error from run_worker ends the stream
    // without a fallback.
    if (is_regular_file_at(worker.program)) {
        auto end = TX_TRY(run_worker(option, *connection, worker, options));
        if (end == WorkerEnd::Streamed) return {};
    }
    if (option == "--video") {
        auto size = TX_TRY(check_display());
        // The software encoder hands back an error however it ends, so this path has no successful
        // result; a viewer who leaves shows up as the failed write.
        return fail(stream_software_video(*connection, size.width, size.height));
    }
    return run_ffmpeg(option, *connection, options);
}

}  // namespace

Status serve_video(std::string_view option, std::unique_ptr<VideoConnection> connection,
                   const VideoServiceOptions& options) {
    try {
        return serve_video_inner(option, std::move(connection), options);
    } catch (const std::exception& e) {
        return fail(std::string("video service failed: ") + e.what());
    } catch (...) {
        return fail("video service failed");
    }
}

namespace {

// The agent's connection: borrowed from the connection thread, or a duplicate of it owned here
// (the relay thread's handle, which must not depend on the caller's).
class StreamConnection final : public VideoConnection {
public:
    // The caller's stream must outlive the result; the last serve_video overload meets this by
    // blocking until the stream ends.
    static std::unique_ptr<StreamConnection> borrow(const LocalStream& stream) {
        return std::unique_ptr<StreamConnection>(new StreamConnection(&stream));
    }
    static std::unique_ptr<StreamConnection> own(LocalStream stream) {
        auto c = std::unique_ptr<StreamConnection>(new StreamConnection(nullptr));
        c->owned_ = std::move(stream);
        // Points into the object itself, which holds because the object stays at its heap address
        // while the unique_ptr to it moves.
        c->stream_ = &c->owned_;
        return c;
    }
    Status write(std::span<const std::uint8_t> bytes) override { return stream_->write_all(std::as_bytes(bytes)); }
    Result<std::unique_ptr<VideoConnection>> duplicate() override {
        auto copy = TX_TRY(stream_->duplicate());
        return std::unique_ptr<VideoConnection>(own(std::move(copy)));
    }

private:
    explicit StreamConnection(const LocalStream* stream) : stream_(stream) {}
    LocalStream owned_;
    const LocalStream* stream_;
};

}  // namespace

Status serve_video(std::string_view option_word, const LocalStream& stream) {
    return serve_video(option_word, StreamConnection::borrow(stream));
}

}  // namespace tarnvex
