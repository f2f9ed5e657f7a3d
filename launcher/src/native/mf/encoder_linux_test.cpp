/*
 * Runs real libavcodec encoders through the public interface: each profile is opened at 64 x 48,
 * fed uniform frames and judged by its name, codec and number of units delivered. The fixture
 * starts the encoder layer before each test and stops it afterwards, as every use of an encoder
 * requires.
 */
#include <gtest/gtest.h>

#include <vector>

#include "launcher/src/native/mf/encoder.h"

namespace tarnvex {
namespace {

class Count final : public UnitSink {
public:
    Status put(std::span<const std::byte> delimiter, std::span<const std::byte> unit) override {
        ++units;
        bytes += delimiter.size() + unit.size();
        return {};
    }
    int units = 0;
    std::size_t bytes = 0;
};

class LibavEncoders : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mf_start()); }
    void TearDown() override { mf_stop(); }
};

TEST_F(LibavEncoders, NameThemselvesAndGiveOneUnitPerFrame) {
    struct Case {
        const char* profile;
        const char* name;
        bool hevc;
    } cases[] = {{"--video", "CPU", false},
                 {"--video-h264-eco", "libx264", false},
                 {"--video-vaapi", "libx264", false},
                 {"--video-hevc-high", "libx265", true},
                 {"--video-hevc-ultra", "libx265", true}};
    // NV12 takes one and a half bytes per pixel: 3072 of luma and 1536 of chroma, 4608 in all.
    std::vector<std::byte> frame(64 * 48 * 3 / 2, std::byte{128});
    for (const auto& c : cases) {
        auto e = open_encoder(c.profile, 64, 48);
        ASSERT_TRUE(e) << c.profile << ": " << flatten(e.error());
        EXPECT_EQ(e->encoder_name(), c.name);
        EXPECT_EQ(e->hevc(), c.hevc);
        Count sink;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(e->encode_frame(frame, sink)) << c.profile;
        // Nothing flushes the encoder, so three units after three frames show that it holds no
        // frame back.
        EXPECT_EQ(sink.units, 3) << c.profile;
        // A frame of another size is refused, not read past its end.
        std::vector<std::byte> short_frame(100);
        EXPECT_FALSE(e->encode_frame(short_frame, sink));
    }
}

TEST_F(LibavEncoders, UnknownProfileAndRefusedSize) {
    // The capital H is the only difference from a known profile; the lookup is exact, so this
    // fails before a codec is sought.
    auto unknown = open_encoder("--video-H264-eco", 64, 48);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unknown profile");
    // libx265 cannot encode a 2 x 2 picture; for a hardware profile that is the end of the list.
    auto tiny = open_encoder("--video-hevc-high", 2, 2);
    // The codec's own error is dropped when a candidate is skipped, so the caller sees only the
    // message for an exhausted list.
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error().message, "No hardware transform");
}

}  // namespace
}  // namespace tarnvex
