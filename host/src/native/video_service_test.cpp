/*
 * Checks how the worker and FFmpeg commands are put together and how the record file comes and
 * goes, without starting a process. The FFmpeg tests point TARNVEX_FFMPEG at the running test
 * program, because ffmpeg_command only asks for an absolute path to a regular file. Settings reach
 * the code through environment variables, so each case sets them in a ScopedEnv that restores them
 * before the next one. The environment belongs to the whole process, so these tests must not run
 * in parallel threads.
 */
#include "host/src/native/video_service.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    void set(const char* name, std::optional<std::string> value) {
        saved_.emplace_back(name, get_env(name));
        set_env(name, value);
    }
    ~ScopedEnv() {
        // Newest first: WrittenAndRemoved sets LOCALAPPDATA twice, so the temporary folder comes
        // back first and the value from before the test last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Spells out the list in its full order instead of reading the tables under test, so a changed
// table entry shows up. The rate is frames per second, rate_bits the bitrate, and x1 with x2 the
// option pair of the encoder family.
std::vector<std::string> expected_args(const std::string& rate, const std::string& encoder, const std::string& x1,
                                       const std::string& x2, const std::string& gop, const std::string& rate_bits,
                                       const std::string& codec) {
    return {"-nostdin", "-hide_banner", "-loglevel", "error", "-probesize", "32", "-analyzeduration", "0",
            "-f", "gdigrab", "-framerate", rate, "-draw_mouse", "1", "-i", "desktop",
            "-an", "-c:v", encoder, x1, x2, "-pix_fmt", "nv12", "-bf", "0", "-g", gop, "-b:v", rate_bits,
            "-bsf:v", codec + "_metadata=aud=insert", "-flush_packets", "1", "-f", codec, "pipe:1"};
}

TEST(FfmpegCommand, ArgumentTable) {
    auto self = own_executable_path();
    ASSERT_TRUE(self);
    // A null gpu means the variable is unset, which must give the same arguments as nvenc. The
    // first four rows cover the four profiles, the last three the named families.
    struct Case {
        const char* option;
        std::optional<std::string> gpu;
        std::vector<std::string> args;
    } cases[] = {
        {"--video-h264-eco", std::nullopt, expected_args("30", "h264_nvenc", "-tune", "ull", "30", "10M", "h264")},
        {"--video-vaapi", std::nullopt, expected_args("60", "h264_nvenc", "-tune", "ull", "60", "18M", "h264")},
        {"--video-hevc-high", std::nullopt, expected_args("60", "hevc_nvenc", "-tune", "ull", "120", "22M", "hevc")},
        {"--video-hevc-ultra", std::nullopt, expected_args("60", "hevc_nvenc", "-tune", "ull", "120", "35M", "hevc")},
        {"--video-vaapi", "nvenc", expected_args("60", "h264_nvenc", "-tune", "ull", "60", "18M", "h264")},
        {"--video-hevc-high", "qsv", expected_args("60", "hevc_qsv", "-async_depth", "1", "120", "22M", "hevc")},
        {"--video-h264-eco", "amf", expected_args("30", "h264_amf", "-usage", "ultralowlatency", "30", "10M", "h264")},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("TARNVEX_FFMPEG", *self);
        env.set("TARNVEX_WINDOWS_GPU", c.gpu);
        auto cmd = ffmpeg_command(c.option);
        ASSERT_TRUE(cmd) << c.option << ": " << cmd.error().message;
        EXPECT_EQ(cmd->program, *self);
        EXPECT_EQ(cmd->args, c.args) << c.option << " " << c.gpu.value_or("(unset)");
        EXPECT_TRUE(cmd->no_window);
    }
}

TEST(FfmpegCommand, Errors) {
    auto self = own_executable_path();
    ASSERT_TRUE(self);
    test::TempDir dir;
    const std::string path_error = "set TARNVEX_FFMPEG to the absolute FFmpeg path";
    // Each row but the last two has one wrong input; those two have several, and the expected
    // message shows which check comes first.
    struct Case {
        std::optional<std::string> ffmpeg;
        std::optional<std::string> gpu;
        const char* option;
        std::string message;
    } cases[] = {
        {"ffmpeg", std::nullopt, "--video-vaapi", path_error},                          // relative
        {dir.path(), std::nullopt, "--video-vaapi", path_error},                        // a folder
        {dir.file("missing"), std::nullopt, "--video-vaapi", path_error},               // no such file
        {"", std::nullopt, "--video-vaapi", path_error},                                // empty
        {" " + *self, std::nullopt, "--video-vaapi", path_error},                      // not trimmed
        {*self, "NVENC", "--video-vaapi", "unknown Windows encoder"},                   // exact words only
        {*self, "", "--video-vaapi", "unknown Windows encoder"},
        {*self, "qsv", "--video", "unsupported profile"},
        {*self, "qsv", "--video-HEVC-high", "unsupported profile"},
        // The path is checked first, then the family, then the option.
        {"ffmpeg", "bad", "--bad", path_error},
        {*self, "bad", "--bad", "unknown Windows encoder"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("TARNVEX_FFMPEG", c.ffmpeg);
        env.set("TARNVEX_WINDOWS_GPU", c.gpu);
        auto cmd = ffmpeg_command(c.option);
        ASSERT_FALSE(cmd) << c.ffmpeg.value_or("(unset)") << " " << c.option;
        EXPECT_EQ(cmd.error().message, c.message) << c.ffmpeg.value_or("(unset)") << " " << c.option;
    }
}

TEST(WorkerCommand, QuenmarkBesideTheHost) {
    auto cmd = worker_command();
    ASSERT_TRUE(cmd);
    auto self = own_executable_path();
    ASSERT_TRUE(self);
    // Only the folders are compared here; the file name is checked on its own because its ending
    // differs by platform.
    EXPECT_EQ(parent_path(cmd->program), parent_path(*self));
#ifdef _WIN32
    EXPECT_TRUE(cmd->program.ends_with("\\Quenmark.exe")) << cmd->program;
#else
    EXPECT_TRUE(cmd->program.ends_with("/Quenmark")) << cmd->program;
#endif
    EXPECT_TRUE(cmd->no_window);
    // The first two options have rates of their own; the third stands for the rest, which get 60.
    EXPECT_EQ(worker_capture_rate("--video"), 24u);
    EXPECT_EQ(worker_capture_rate("--video-h264-eco"), 30u);
    EXPECT_EQ(worker_capture_rate("--video-hevc-ultra"), 60u);
}

TEST(VideoWorkerRecord, WrittenAndRemoved) {
    test::TempDir dir;
    ScopedEnv env;
    env.set("LOCALAPPDATA", dir.path());
    const std::string file = join_path(join_path(dir.path(), ".tarnvex"), "video-worker.json");
    {
        // The number is only written as text, so no process with that id has to exist.
        auto record = write_video_worker_record(4242);
        ASSERT_TRUE(record);
        EXPECT_EQ(test::read_text_file(file), "[" + std::to_string(current_process_id()) + ",4242]");
        // No temporary file from the replacing write may stay beside the record.
        EXPECT_EQ(test::count_temporary_files(join_path(dir.path(), ".tarnvex")), 0);
    }
    EXPECT_FALSE(test::path_exists(file));
    // A state folder that cannot be made: no record, no error.
    env.set("LOCALAPPDATA", dir.file("plain-file"));
    // Creating the file after setting the variable is early enough, since the state folder is
    // looked up in the call below.
    test::write_text_file(dir.file("plain-file"), "x");
    EXPECT_FALSE(write_video_worker_record(1));
}

}  // namespace
}  // namespace tarnvex
