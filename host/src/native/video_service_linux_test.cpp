// The three encoder paths with small fake workers and a fake FFmpeg (shell scripts), on the
// tests' X screen.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "host/src/native/capture.h"
#include "host/src/native/nv12.h"
#include "host/src/native/software.h"
#include "host/src/native/video_service.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// The test keeps this after serve_video has dropped the connection. The limit is checked before a
// write, so the bytes can end above it by part of one write.
struct Collected {
    std::mutex m;
    std::string bytes;
    std::size_t limit = SIZE_MAX;  // writes fail once this much arrived (the viewer left)
};

class TestConnection final : public VideoConnection {
public:
    explicit TestConnection(std::shared_ptr<Collected> c) : c_(std::move(c)) {}
    Status write(std::span<const std::uint8_t> b) override {
        std::lock_guard lock(c_->m);
        if (c_->bytes.size() >= c_->limit) return fail("Broken pipe");
        c_->bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
    }
    // Duplicates share one Collected, so bytes from the worker relay and from a fallback land in
    // the same string.
    Result<std::unique_ptr<VideoConnection>> duplicate() override { return std::make_unique<TestConnection>(c_); }

private:
    std::shared_ptr<Collected> c_;
};

class VideoPaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        // A script that exits while frames are still being written to it would otherwise end the
        // test process; with the signal ignored the write just fails.
        signal(SIGPIPE, SIG_IGN);
        save("LOCALAPPDATA", dir_.path());
        save("TARNVEX_FFMPEG", std::nullopt);
        save("TARNVEX_WINDOWS_GPU", std::nullopt);
        // The first chunk has 1500 ms, later silence 400 ms, so the sleeping scripts are cut off
        // long before their 30 seconds.
        options_.watchdog = {1500ms, 400ms};
        // The file exists only when a test writes this script; without it the service skips the
        // worker path.
        options_.worker_program = dir_.file("Quenmark");
        collected_ = std::make_shared<Collected>();
    }
    void TearDown() override {
        // Backwards, so a name saved twice ends at its oldest value: a test that sets
        // TARNVEX_FFMPEG after SetUp first gets null back, then the value from before the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
    }
    void save(const char* name, std::optional<std::string> value) {
        saved_.emplace_back(name, get_env(name));
        set_env(name, value);
    }
    std::string script(std::string_view name, const std::string& body, bool executable = true) {
        std::string path = dir_.file(name);
        test::write_text_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }
    Status serve(std::string_view option) {
        return serve_video(option, std::make_unique<TestConnection>(collected_), options_);
    }
    std::string record_path() const { return join_path(join_path(dir_.path(), ".tarnvex"), "video-worker.json"); }

    test::TempDir dir_;
    VideoServiceOptions options_;
    std::shared_ptr<Collected> collected_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The script's head returns only after a full frame's bytes or the end of input, so the frame size
// must match what the capture sends. The idle limit then ends the stream, which counts as success
// because there was output.
TEST_F(VideoPaths, WorkerGetsNv12FramesAndItsOutputIsRelayed) {
    auto g = read_display_geometry();
    ASSERT_TRUE(g);
    const std::size_t frame = nv12_frame_size(g->width, g->height);
    // Reads one whole frame, then shows its arguments and the record, then goes silent.
    script("Quenmark", "head -c " + std::to_string(frame) + " >/dev/null\nprintf '%s ' \"$@\"\ncat '" + record_path() +
                           "'\nexec sleep 30");
    ASSERT_TRUE(serve("--video-hevc-high"));
    const std::string args = "--encode --video-hevc-high " + std::to_string(g->width) + " " +
                             std::to_string(g->height) + " ";
    ASSERT_TRUE(collected_->bytes.starts_with(args)) << collected_->bytes;
    std::string record = collected_->bytes.substr(args.size());
    // The script finds the record because it is written before the capture thread starts, and the
    // script waits for frame data first.
    EXPECT_TRUE(record.starts_with("[" + std::to_string(current_process_id()) + ",")) << record;
    EXPECT_FALSE(test::path_exists(record_path()));
}

TEST_F(VideoPaths, SilentWorkerFallsBackToFfmpeg) {
    script("Quenmark", "exit 0");
    save("TARNVEX_FFMPEG", script("ffmpeg", "printf '%s ' \"$@\"; exec sleep 30"));
    save("TARNVEX_WINDOWS_GPU", "qsv");
    ASSERT_TRUE(serve("--video-hevc-high"));
    EXPECT_NE(collected_->bytes.find("-c:v hevc_qsv -async_depth 1 "), std::string::npos) << collected_->bytes;
    EXPECT_FALSE(test::path_exists(record_path()));
}

TEST_F(VideoPaths, SilentFfmpegIsAnError) {
    // No worker file, and an FFmpeg that never writes: killed at the first-chunk limit.
    save("TARNVEX_FFMPEG", script("ffmpeg", "exec sleep 30"));
    auto r = serve("--video-vaapi");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the video encoder gave no output");
    EXPECT_TRUE(collected_->bytes.empty());
}

TEST_F(VideoPaths, NoFfmpeg) {
    // Relies on no ffmpeg lying beside the test executable, because SetUp leaves the variable
    // unset.
    auto r = serve("--video-h264-eco");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "set TARNVEX_FFMPEG to the absolute FFmpeg path");
}

TEST_F(VideoPaths, WorkerThatCannotStart) {
    script("Quenmark", "exit 0", /*executable=*/false);
    // This script would print if it were run, so the empty output below shows that no fallback
    // took place.
    save("TARNVEX_FFMPEG", script("ffmpeg", "printf never"));
    auto r = serve("--video-vaapi");
    ASSERT_FALSE(r);  // the start error, no fallback
    EXPECT_TRUE(collected_->bytes.empty());
}

// --video with a worker that cannot start, or says nothing, streams from OpenH264 until the
// viewer goes away.
TEST_F(VideoPaths, VideoFallsBackToOpenH264) {
    // Not executable gives NotStarted, executable gives NoOutput; both have to end in the software
    // encoder.
    for (bool executable : {false, true}) {
        collected_ = std::make_shared<Collected>();
        // The write that fails once 4000 bytes have arrived is what stops the software stream, and
        // its error comes back from serve.
        collected_->limit = 4000;
        script("Quenmark", "exit 0", executable);
        auto r = serve("--video");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Broken pipe");
        const std::string aud(reinterpret_cast<const char*>(kAccessUnitDelimiter), sizeof kAccessUnitDelimiter);
        // The length is given because the text starts with a zero byte and would otherwise count
        // as empty.
        EXPECT_TRUE(collected_->bytes.starts_with(aud + std::string("\0\0\0\1", 4)));
        EXPECT_FALSE(test::path_exists(record_path()));
    }
}

}  // namespace
}  // namespace tarnvex
