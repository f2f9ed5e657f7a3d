#include <gtest/gtest.h>

#include "launcher/src/native/mf/encoder.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// Real Windows machines differ in their encoders; what is fixed is Wine's lack of them and the
// answers that do not depend on the machine.
TEST(MediaFoundation, StartsAndReportsMissingEncoders) {
    ASSERT_TRUE(mf_start());
    auto unknown = open_encoder("--video-H264-eco", 640, 480);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unknown profile");
    if (test::running_under_wine()) {
        for (const char* profile : {"--video-h264-eco", "--video-vaapi", "--video-hevc-high", "--video-hevc-ultra"}) {
            auto e = open_encoder(profile, 640, 480);
            ASSERT_FALSE(e) << profile;
            EXPECT_EQ(e.error().message, "No hardware transform") << profile;
        }
        // The software encoder is not there either; its failure carries the system's code.
        auto cpu = open_encoder("--video", 640, 480);
        ASSERT_FALSE(cpu);
        EXPECT_TRUE(cpu.error().os_code.has_value()) << flatten(cpu.error());
    } else {
        auto cpu = open_encoder("--video", 640, 480);
        ASSERT_TRUE(cpu) << flatten(cpu.error());
        EXPECT_EQ(cpu->encoder_name(), "CPU");
    }
    mf_stop();
}

}  // namespace
}  // namespace tarnvex
