/*
 * Tests the software encoder from size calculation to finished stream. The first tests check the
 * target size and the scaler with exact expected values. The others run a real OpenH264 encoder
 * into a sink that keeps every write apart, which makes the pairing of delimiter and access unit
 * visible. They cover the regular IDR rhythm, refused frames and pictures dropped by the rate
 * control. The rhythm test sleeps between frames because the encoder takes its timestamps from the
 * clock.
 */
#include "host/src/native/software.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace tarnvex {
namespace {

TEST(SoftwareTarget, ScalesToFitExactly) {
    struct Case {
        std::uint32_t w, h, tw, th;
    } cases[] = {
        {1920, 1080, 1920, 1080}, {2560, 1440, 1920, 1080}, {1080, 1920, 1080, 1920}, {3440, 1440, 1920, 802},
        {1366, 768, 1366, 768},   {2560, 1600, 1728, 1080}, {2736, 1824, 1620, 1080}, {1921, 1080, 1920, 1078},
        {3840, 2160, 1920, 1080}, {1440, 2560, 1080, 1920}, {1365, 767, 1364, 766},   {16, 16, 16, 16},
        {8192, 8192, 1080, 1080},
    };
    // The table covers both limits. For 2736 × 1824 the short side decides: 2736 * 1080 / 1824 =
    // 1620. For 1365 × 767 nothing is scaled and only the rounding to even acts, giving 1364 ×
    // 766.
    for (const auto& c : cases) {
        auto t = software_target_size(c.w, c.h);
        ASSERT_TRUE(t) << c.w << "x" << c.h;
        EXPECT_EQ(*t, (TargetSize{c.tw, c.th})) << c.w << "x" << c.h;
    }
    struct Bad {
        std::uint32_t w, h;
        const char* message;
    } bad[] = {
        {15, 1080, "Unsupported display size"},
        {1920, 8193, "Unsupported display size"},
        {8192, 16, "Unsupported aspect ratio"},
        {16, 8192, "Unsupported aspect ratio"},
    };
    // The first two sizes fail the range check. The last two are within range, but their 16-pixel
    // side shrinks to 3 and is then rounded down to 2.
    for (const auto& b : bad) {
        auto t = software_target_size(b.w, b.h);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, b.message);
    }
}

TEST(SoftwareScale, NearestNeighbourAndNoCopyWhenNotNeeded) {
    // 4 × 2 picture with a row stride of 5 pixels; each pixel's first byte is its index.
    std::vector<std::uint8_t> px(5 * 4 * 2, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) px[(y * 5 + x) * 4] = static_cast<std::uint8_t>(y * 4 + x);
    DesktopFrame f{px.data(), px.size(), 4, 2, 20};
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* half = scale_desktop_frame(f, 2, 2, scratch);
    ASSERT_EQ(half, scratch.data());
    EXPECT_EQ(scratch.size(), 16u);
    // Halving the width takes source columns 0 and 2 of each row, hence indices 0 and 2, then 4
    // and 6.
    EXPECT_EQ((std::vector<int>{half[0], half[4], half[8], half[12]}), (std::vector<int>{0, 2, 4, 6}));
    // Same size with padded rows: copied row by row.
    const std::uint8_t* same = scale_desktop_frame(f, 4, 2, scratch);
    EXPECT_EQ(same, scratch.data());
    // Byte 16 is the first pixel of the second packed row. Had the padding been copied along, the
    // zero padding pixel would be here instead of index 4.
    EXPECT_EQ(same[4 * 4], 4);
    // Same size, packed rows: the frame's own bytes.
    std::vector<std::uint8_t> packed(1920 * 1080 * 4);
    DesktopFrame full{packed.data(), packed.size(), 1920, 1080, 1920 * 4};
    EXPECT_EQ(scale_desktop_frame(full, 1920, 1080, scratch), packed.data());
}

// Collects each write separately.
struct Writes final : ByteSink {
    std::vector<std::vector<std::uint8_t>> chunks;
    Status write(std::span<const std::uint8_t> b) override {
        // The bytes are copied because the span refers to the encoder's output buffer, which the
        // next frame overwrites.
        chunks.emplace_back(b.begin(), b.end());
        return {};
    }
};

// NAL unit types of an Annex B access unit (4-byte and 3-byte start codes).
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        // The three-byte pattern also matches inside a four-byte start code, one position later,
        // so one test finds both forms.
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1F);
            // Together with the loop's own increment this steps past the start code and the header
            // byte.
            i += 3;
        }
    }
    return types;
}

void draw(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h, int step) {
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            // Boxes 16 pixels wide repeat every 112 pixels and move 16 pixels left with each step:
            // the leftmost starts at x = 0 for step 0 and at x = 96 for step 1. This gives the
            // encoder motion over a still gradient.
            bool box = (x / 16 + step) % 7 == 0 && y / 16 % 3 == 0;
            p[0] = box ? 200 : static_cast<std::uint8_t>(x);
            p[1] = box ? 30 : static_cast<std::uint8_t>(y);
            p[2] = box ? 90 : 128;
        }
}

TEST(SoftwareEncoder, DelimitedAccessUnitsWithIdrEvery24Frames) {
    const std::uint32_t w = 320, h = 240;
    auto enc = new_software_encoder(w, h);
    ASSERT_TRUE(enc) << enc.error().message;
    Writes out;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    // A repeat needs a kept picture, so it must fail before the first real frame.
    auto repeat = encode_frame(*enc, std::nullopt, out);
    ASSERT_FALSE(repeat);
    EXPECT_EQ(repeat.error().message, "No desktop frame");
    const int frames = 50;
    for (int i = 0; i < frames; ++i) {
        draw(px, w, h, i);
        if (i == 30) {
            ASSERT_TRUE(encode_frame(*enc, std::nullopt, out));  // the kept picture again
        } else {
            ASSERT_TRUE(encode_frame(*enc, DesktopFrame{px.data(), px.size(), w, h, w * 4}, out));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(41));  // the stream's pace for rate control
    }
    // Each encoded frame adds two chunks and a skipped one adds none, so an odd count would mean a
    // delimiter without its access unit.
    ASSERT_EQ(out.chunks.size() % 2, 0u);
    std::vector<int> idr_at;
    for (std::size_t i = 0; i < out.chunks.size(); i += 2) {
        // The delimiter alone, then OpenH264's own access unit with its start code.
        EXPECT_EQ(out.chunks[i], std::vector<std::uint8_t>(std::begin(kAccessUnitDelimiter), std::end(kAccessUnitDelimiter)));
        const auto& au = out.chunks[i + 1];
        ASSERT_GE(au.size(), 5u);
        EXPECT_TRUE(au[0] == 0 && au[1] == 0 && (au[2] == 1 || (au[2] == 0 && au[3] == 1)));
        auto types = nal_types(au);
        EXPECT_EQ(std::count(types.begin(), types.end(), 9), 0);  // no second delimiter
        // Type 5 is an IDR slice. Half the chunk index equals the frame number only when no frame
        // was skipped, which the count after the loop confirms.
        if (std::count(types.begin(), types.end(), 5)) idr_at.push_back(static_cast<int>(i / 2));
    }
    // Nothing was skipped at this size and pace: IDR at frames 0, 24 and 48.
    EXPECT_EQ(out.chunks.size(), 2u * frames);
    EXPECT_EQ(idr_at, (std::vector<int>{0, 24, 48}));
}

TEST(SoftwareEncoder, RefusesBadFrames) {
    auto enc = new_software_encoder(64, 64);
    ASSERT_TRUE(enc) << enc.error().message;
    Writes out;
    std::vector<std::uint8_t> px(128 * 128 * 4);
    struct Case {
        DesktopFrame f;
        const char* message;
    } cases[] = {
        {{px.data(), px.size(), 128, 128, 512}, "Desktop size changed"},
        {{px.data(), 64 * 64 * 4 - 1, 64, 64, 256}, "Invalid desktop frame"},
        {{px.data(), px.size(), 64, 64, 255}, "Invalid desktop frame"},
        {{px.data(), px.size(), 1, 64, 256}, "Invalid desktop frame"},
        {{px.data(), px.size(), 64, 64, 65540}, "Invalid desktop frame"},
    };
    // The layout is checked before the size, so the 128 × 128 picture, which is well formed, is
    // the only one to get the size message. The second case is one byte short of 16384, and the
    // third has a stride one byte under 64 * 4.
    for (const auto& c : cases) {
        auto r = encode_frame(*enc, c.f, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A refused frame must leave the stream untouched, without even a delimiter.
    EXPECT_TRUE(out.chunks.empty());
}

TEST(SoftwareEncoder, SkippedFramesWriteNothing) {
    // Noise at full pace overwhelms 8 Mbit/s: the rate control skips frames, and a skipped
    // frame must not leave a lone delimiter.
    const std::uint32_t w = 640, h = 480;
    auto enc = new_software_encoder(w, h);
    ASSERT_TRUE(enc) << enc.error().message;
    Writes out;
    // Fresh random pixels for every frame leave the encoder nothing to predict from, and a fixed
    // seed keeps the pictures the same in each run.
    std::mt19937 rng(5);
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (int i = 0; i < 30; ++i) {
        for (auto& b : px) b = static_cast<std::uint8_t>(rng());
        ASSERT_TRUE(encode_frame(*enc, DesktopFrame{px.data(), px.size(), w, h, w * 4}, out));
    }
    ASSERT_EQ(out.chunks.size() % 2, 0u);
    // Thirty encoded frames would give 60 chunks, so fewer proves that at least one was skipped.
    EXPECT_LT(out.chunks.size(), 60u);
    for (std::size_t i = 0; i < out.chunks.size(); i += 2) EXPECT_EQ(out.chunks[i].size(), 6u);
}

}  // namespace
}  // namespace tarnvex
