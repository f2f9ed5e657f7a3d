// tarnvex-host --encoders: the probe of the Quenmark beside it, or the fallback texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

std::string exe(std::string name) {
#ifdef _WIN32
    name += ".exe";
#endif
    return name;
}

TEST(EncodersCommand, PrintsWhatTheProbeFound) {
    test::TempDir home;
    auto r = test::run_host(home.path(), {"--encoders"}, {}, {{"TARNVEX_FFMPEG", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    if (test::running_under_wine())
        EXPECT_EQ(r.out, "Bundled H.264 CPU. No Media Foundation encoder detected.\n");
    else
        EXPECT_EQ(r.out, "Auto: H.265 GPU  /  H.264 GPU  /  H.264 CPU  /  Bundled OpenH264 CPU\n");
}

TEST(EncodersCommand, WithoutQuenmarkNamesTheFallbacks) {
    // A copy of the host alone in a folder: no probe to run.
    test::TempDir home;
    std::string host = home.file(exe("tarnvex-host"));
    fs::copy_file(fs::u8path(test::program_path("tarnvex-host")), fs::u8path(host));
    struct Case {
        std::optional<std::string> ffmpeg;
        const char* expected;
    } cases[] = {
        {std::nullopt, "Bundled H.264 CPU. No Media Foundation encoder detected.\n"},
        {host, "Bundled OpenH264 CPU. Optional FFmpeg detected.\n"},  // any existing file will do
        {exe("tarnvex-host"), "Bundled H.264 CPU. No Media Foundation encoder detected.\n"},  // relative
        {home.path(), "Bundled H.264 CPU. No Media Foundation encoder detected.\n"},  // a folder
        {home.file(exe("ffmpeg")), "Bundled H.264 CPU. No Media Foundation encoder detected.\n"},  // missing
    };
    for (const auto& c : cases) {
        auto r = test::run_program(host, home.path(), {"--encoders"}, {}, {{"TARNVEX_FFMPEG", c.ffmpeg}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.expected) << c.ffmpeg.value_or("<unset>");
    }
    // FFmpeg beside the host counts when the variable is not set, and only then.
    fs::copy_file(fs::u8path(host), fs::u8path(home.file(exe("ffmpeg"))));
    auto beside = test::run_program(host, home.path(), {"--encoders"}, {}, {{"TARNVEX_FFMPEG", std::nullopt}});
    EXPECT_EQ(beside.out, "Bundled OpenH264 CPU. Optional FFmpeg detected.\n");
    auto overridden = test::run_program(host, home.path(), {"--encoders"}, {}, {{"TARNVEX_FFMPEG", "relative"}});
    EXPECT_EQ(overridden.out, "Bundled H.264 CPU. No Media Foundation encoder detected.\n");
}

}  // namespace
}  // namespace tarnvex
