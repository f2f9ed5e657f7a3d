#include "host/src/encoder_probe.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(EncoderText, CondensesTheProbeLines) {
    const char* none = "Bundled H.264 CPU. No Media Foundation encoder detected.";
    const char* ffmpeg = "Bundled OpenH264 CPU. Optional FFmpeg detected.";
    struct Case {
        std::optional<std::string_view> output;
        bool ffmpeg;
        std::string expected;
    } cases[] = {
        {"H.265 GPU: NVIDIA HEVC Encoder MFT\nH.264 GPU: NVIDIA H.264 Encoder MFT\nH.264 CPU: CPU\n", false,
         "Auto: H.265 GPU  /  H.264 GPU  /  H.264 CPU  /  Bundled OpenH264 CPU"},
        {"H.264 CPU: CPU\n", false, "Auto: H.264 CPU  /  Bundled OpenH264 CPU"},
        // FFmpeg makes no difference once the probe named an encoder.
        {"H.264 CPU: CPU\n", true, "Auto: H.264 CPU  /  Bundled OpenH264 CPU"},
        // CRLF lines, a last line without a line feed, a name with colons of its own.
        {"H.265 GPU: AMD: HEVC: v2\r\nH.264 CPU: CPU", false, "Auto: H.265 GPU  /  H.264 CPU  /  Bundled OpenH264 CPU"},
        // Lines without a colon are skipped; labels are not trimmed.
        {"starting\n H.264 GPU : Intel\n\n", false, "Auto:  H.264 GPU   /  Bundled OpenH264 CPU"},
        // A lone "\r" is not a line end, and only the "\r" right before "\n" goes.
        {"A\rB: x\r\r\n", false, "Auto: A\rB  /  Bundled OpenH264 CPU"},
        {"", false, none},
        {"", true, ffmpeg},
        {"no colon here\n", false, none},
        {std::nullopt, false, none},
        {std::nullopt, true, ffmpeg},
        // Output that is not UTF-8 counts as no output.
        {"H.264 CPU: CPU \xff\n", false, none},
        {"H.264 CPU: \xc3\n", true, ffmpeg},
        {"H.264 CPU: \xed\xa0\x80\n", false, none},  // an encoded surrogate
        {"H.264 CPU: caf\xc3\xa9\n", false, "Auto: H.264 CPU  /  Bundled OpenH264 CPU"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoder_text(c.output, c.ffmpeg), c.expected) << testing::PrintToString(c.output.value_or("<none>"));
}

}  // namespace
}  // namespace tarnvex
