// tarnvex-host doctor: the test encode and the encoder text, with and without the encoder probe.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

TEST(DoctorCommand, TestEncodeThenTheEncoderText) {
    test::TempDir home;
    auto r = test::run_host(home.path(), {"doctor"}, {}, {{"TARNVEX_FFMPEG", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Wine has no Media Foundation encoders; the Linux stand-in has all three paths.
    if (test::running_under_wine())
        EXPECT_EQ(r.out, "Bundled OpenH264 CPU test passed.\nBundled H.264 CPU. No Media Foundation encoder detected.\n");
    else
        EXPECT_EQ(r.out,
                  "Bundled OpenH264 CPU test passed.\nAuto: H.265 GPU  /  H.264 GPU  /  H.264 CPU  /  Bundled OpenH264 "
                  "CPU\n");
}

TEST(DoctorCommand, WithoutTheWorkerNamesTheFallback) {
    // A copy of the host alone in a folder: no Quenmark beside it to probe with.
    test::TempDir home;
    std::string name = "tarnvex-host";
#ifdef _WIN32
    name += ".exe";
#endif
    std::string host = home.file(name);
    fs::copy_file(fs::u8path(test::program_path("tarnvex-host")), fs::u8path(host));
    auto r = test::run_program(host, home.path(), {"doctor"}, {}, {{"TARNVEX_FFMPEG", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Bundled OpenH264 CPU test passed.\nBundled H.264 CPU. No Media Foundation encoder detected.\n");
    (void)fs::remove(fs::u8path(host));
}

}  // namespace
}  // namespace tarnvex
