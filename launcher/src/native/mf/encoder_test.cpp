/*
 * Checks the profile table and the access unit framing without opening an encoder. Units are short
 * handwritten byte strings sent through a sink that joins delimiter and unit, so each expectation
 * is the exact byte sequence a reader of the stream would get.
 */
#include "launcher/src/native/mf/encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvex {
namespace {

TEST(EncoderProfiles, AreKeyedByTheExactOptionText) {
    struct Case {
        const char* name;
        bool hevc;
        std::uint32_t rate, bit_rate, codec_profile;
        bool software;
        std::uint64_t duration;
    } cases[] = {
        {"--video", false, 24, 6'000'000, 77, true, 416'666},
        {"--video-h264-eco", false, 30, 10'000'000, 77, false, 333'333},
        {"--video-vaapi", false, 60, 18'000'000, 77, false, 166'666},
        {"--video-hevc-high", true, 60, 22'000'000, 1, false, 166'666},
        {"--video-hevc-ultra", true, 60, 35'000'000, 1, false, 166'666},
    };
    for (const auto& c : cases) {
        auto p = find_encoder_profile(c.name);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->hevc, c.hevc) << c.name;
        EXPECT_EQ(p->frames_per_second, c.rate) << c.name;
        EXPECT_EQ(p->bit_rate, c.bit_rate) << c.name;
        EXPECT_EQ(p->codec_profile, c.codec_profile) << c.name;
        EXPECT_EQ(p->software, c.software) << c.name;
        // The durations are truncated: 10,000,000 / 24 is 416,666.67 and must give 416,666.
        EXPECT_EQ(frame_duration_for(p->frames_per_second), c.duration) << c.name;
    }
    // Near misses in case, dashes, trailing space and length must all fail, since no prefix or
    // case folding is accepted.
    for (const char* other : {"--video-H264-eco", "--Video", "video", "--video ", "", "--video-hevc", "--agent"})
        EXPECT_FALSE(find_encoder_profile(other)) << other;
}

// Joins what it receives in stream order, or fails each call while refuse is set.
class Collect final : public UnitSink {
public:
    Status put(std::span<const std::byte> delimiter, std::span<const std::byte> unit) override {
        if (refuse) return fail("pipe closed");
        out.append(reinterpret_cast<const char*>(delimiter.data()), delimiter.size());
        out.append(reinterpret_cast<const char*>(unit.data()), unit.size());
        return {};
    }
    std::string out;
    bool refuse = false;
};

// Gives the bytes that reached the sink, or the error message in angle brackets, so that one
// string comparison covers both success and failure.
std::string deliver(std::string_view unit, bool hevc, Status* status = nullptr) {
    Collect sink;
    Status s = deliver_access_unit(std::as_bytes(std::span(unit.data(), unit.size())), hevc, sink);
    if (status) *status = s;
    return s ? sink.out : "<" + s.error().message + ">";
}

// Each case is compared whole, so a doubled delimiter, a missing one or a changed unit would show.
// For example, 0x67 & 0x1F is 7, not 9, so the H.264 delimiter goes in front; 0x29 & 0x1F is 9, so
// that unit passes through alone. Across codecs, 0x09 & 0x7E is 8 and 0x46 & 0x1F is 6, so neither
// counts as a delimiter for the other.
TEST(AccessUnits, GetOneDelimiterInFrontUnlessTheyBringTheirOwn) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes; a plain literal turned into a string would end at the
    // first one and be empty.
    const std::string h264_aud = "\0\0\0\1\x09\xF0"s, hevc_aud = "\0\0\0\1\x46\x01\x50"s;
    struct Case {
        std::string unit;
        bool hevc;
        std::string expected;
    } cases[] = {
        // H.264: an SPS or a slice gets one; type 9 in the low five bits (any nal_ref_idc) is one.
        {"\0\0\0\1\x67\x4d\x40"s, false, h264_aud + "\0\0\0\1\x67\x4d\x40"s},
        {"\0\0\1\x65\x88\x80"s, false, h264_aud + "\0\0\1\x65\x88\x80"s},
        {"\0\0\0\1\x09\x10\0\0\1\x65"s, false, "\0\0\0\1\x09\x10\0\0\1\x65"s},
        {"\0\0\1\x29\xF0\x00"s, false, "\0\0\1\x29\xF0\x00"s},
        // HEVC: a VPS gets one; type 35 with either layer-id bit pattern in the first byte is one.
        {"\0\0\0\1\x40\x01\x0c"s, true, hevc_aud + "\0\0\0\1\x40\x01\x0c"s},
        {"\0\0\0\1\x46\x01\x10"s, true, "\0\0\0\1\x46\x01\x10"s},
        {"\0\0\1\x47\x01\x50"s, true, "\0\0\1\x47\x01\x50"s},
        // An H.264 delimiter byte means nothing to HEVC, and the other way round.
        {"\0\0\0\1\x09\xF0"s, true, hevc_aud + "\0\0\0\1\x09\xF0"s},
        {"\0\0\0\1\x46\x01\x50"s, false, h264_aud + "\0\0\0\1\x46\x01\x50"s},
        // Not Annex B: no start code, or fewer than five bytes.
        {"\0\0\2\x65\x88\x80"s, false, "<Expected Annex B>"},
        {"\x65\x88\x80\x00\x00"s, false, "<Expected Annex B>"},
        {"\0\0\0\1"s, true, "<Expected Annex B>"},
        {"\0\0\1\x09"s, false, "<Expected Annex B>"},
        {""s, false, "<Expected Annex B>"},
    };
    for (const auto& c : cases) EXPECT_EQ(deliver(c.unit, c.hevc), c.expected) << testing::PrintToString(c.unit);
}

// The unit is valid, so the failure can come only from the sink.
TEST(AccessUnits, AFailingSinkFailsTheUnit) {
    Collect sink;
    sink.refuse = true;
    // The explicit length is needed because the text begins with a zero byte.
    std::string unit("\0\0\0\1\x65\x88", 6);
    auto s = deliver_access_unit(std::as_bytes(std::span(unit.data(), unit.size())), false, sink);
    ASSERT_FALSE(s);
    // The sink's error must come back unchanged, with no context added.
    EXPECT_EQ(s.error().message, "pipe closed");
}

}  // namespace
}  // namespace tarnvex
