/*
 * These tests check the BGRA to 4:2:0 conversion against hand-worked colours, against the plain
 * per-pixel formula and at a size of zero. The reference function acts as the oracle: random or
 * saturated pictures go through it and through the fast routine, and the outputs must match byte
 * for byte. The I420 variant is checked indirectly, by comparing its separate planes with a
 * reference NV12 frame made from the same pixels without row padding.
 */
#include "host/src/native/nv12.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tarnvex {
namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 0x5A;  // never read
    }
    return px;
}

TEST(Nv12, KnownColours) {
    struct Case {
        std::uint8_t b, g, r, y, u, v;
    } cases[] = {
        {255, 255, 255, 235, 128, 128},  // white
        {0, 0, 0, 16, 128, 128},         // black
        {0, 0, 255, 82, 90, 240},        // red
        {0, 255, 0, 144, 54, 34},        // green
        {255, 0, 0, 41, 240, 110},       // blue
    };
    for (const auto& c : cases) {
        auto px = solid(2, 2, c.b, c.g, c.r);
        std::vector<std::uint8_t> out(nv12_frame_size(2, 2), 0);
        bgra_to_nv12(px.data(), 2, 2, out.data());
        // A solid 2 × 2 block gives four equal luma bytes, then one U,V pair. For red the R sum is
        // 1020, so U is ((-38 * 1020 + 512) >> 10) + 128 = -38 + 128 = 90; the shift rounds
        // towards minus infinity.
        EXPECT_EQ(out, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}))
            << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(Nv12, ChromaAveragesTheBlockAndAlphaIsIgnored) {
    // One block: white, black, red, blue. Sums R 510, G 255, B 510.
    std::vector<std::uint8_t> px = {255, 255, 255, 1, 0, 0, 0, 2, 0, 0, 255, 3, 255, 0, 0, 4};
    std::vector<std::uint8_t> out(nv12_frame_size(2, 2), 0);
    bgra_to_nv12(px.data(), 2, 2, out.data());
    // The weights apply to sums over four pixels, so the shift is 10 rather than 8, and 512 is
    // half a unit for rounding. U comes to 18 + 128 = 146 and V to 23 + 128 = 151.
    int u = ((112 * 510 - 38 * 510 - 74 * 255 + 512) >> 10) + 128;
    int v = ((112 * 510 - 94 * 255 - 18 * 510 + 512) >> 10) + 128;
    EXPECT_EQ(out, (std::vector<std::uint8_t>{235, 16, 82, 41, std::uint8_t(u), std::uint8_t(v)}));
}

// The vector paths against the per-pixel formula, on widths that end in every kind of tail.
TEST(Nv12, VectorPathsMatchTheFormula) {
    std::mt19937 rng(7);
    for (std::uint32_t w : {2u, 14u, 16u, 18u, 30u, 32u, 34u, 62u, 64u, 66u, 1366u}) {
        for (std::uint32_t h : {2u, 6u}) {
            std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
            for (auto& b : px) b = static_cast<std::uint8_t>(rng());
            std::vector<std::uint8_t> fast(nv12_frame_size(w, h), 0), slow(nv12_frame_size(w, h), 0);
            bgra_to_nv12(px.data(), w, h, fast.data());
            bgra_to_nv12_reference(px.data(), w, h, slow.data());
            ASSERT_EQ(fast, slow) << w << "x" << h;
        }
    }
}

TEST(Nv12, ExtremesStayInRange) {
    // Saturated colours reach the ends of the chroma range without wrapping.
    for (auto [b, g, r] : {std::tuple{255, 0, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0}}) {
        auto px = solid(64, 2, b, g, r);
        std::vector<std::uint8_t> fast(nv12_frame_size(64, 2)), slow(nv12_frame_size(64, 2));
        bgra_to_nv12(px.data(), 64, 2, fast.data());
        bgra_to_nv12_reference(px.data(), 64, 2, slow.data());
        EXPECT_EQ(fast, slow);
        // Luma fills the first 64 * 2 = 128 bytes, so the loop covers just the interleaved chroma.
        for (std::size_t i = 128; i < fast.size(); ++i) {
            EXPECT_GE(fast[i], 16);
            EXPECT_LE(fast[i], 240);
        }
    }
}

TEST(Nv12, ZeroSizeWritesNothing) {
    // The fill value shows up a stray write, and the null source shows that a zero width or height
    // must return before reading a pixel.
    std::vector<std::uint8_t> out(8, 0xEE);
    bgra_to_nv12(nullptr, 0, 4, out.data());
    bgra_to_nv12(nullptr, 4, 0, out.data());
    EXPECT_EQ(out, std::vector<std::uint8_t>(8, 0xEE));
}

TEST(Nv12, I420PlanesFromStridedRows) {
    const std::uint32_t w = 36, h = 4;
    const std::size_t stride = w * 4 + 12;
    std::mt19937 rng(3);
    std::vector<std::uint8_t> px(stride * h), packed(std::size_t{w} * h * 4);
    // The 12 padding bytes of each row get noise too, so a conversion that walks into them differs
    // from the packed reference.
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    for (std::uint32_t y = 0; y < h; ++y) std::copy_n(&px[stride * y], w * 4, &packed[std::size_t{w} * 4 * y]);
    std::vector<std::uint8_t> nv12(nv12_frame_size(w, h));
    bgra_to_nv12_reference(packed.data(), w, h, nv12.data());
    std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4), row(w);
    bgra_to_i420(px.data(), stride, w, h, y.data(), w, u.data(), v.data(), w / 2, row.data());
    EXPECT_TRUE(std::equal(y.begin(), y.end(), nv12.begin()));
    for (std::size_t i = 0; i < u.size(); ++i) {
        // Chroma starts after 36 * 4 = 144 luma bytes with U first, so sample 5 is at bytes 154
        // and 155.
        EXPECT_EQ(u[i], nv12[w * h + 2 * i]);
        EXPECT_EQ(v[i], nv12[w * h + 2 * i + 1]);
    }
}

}  // namespace
}  // namespace tarnvex
