#include "host/src/native/nv12.h"

#include <immintrin.h>

namespace tarnvex {

namespace {

inline std::uint8_t luma(const std::uint8_t* p) {
    int b = p[0], g = p[1], r = p[2];
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// One 2 × 2 block: four luma bytes and the U,V pair.
inline void block(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* y0, std::uint8_t* y1,
                  std::uint8_t* uv) {
    y0[0] = luma(a);
    y0[1] = luma(a + 4);
    y1[0] = luma(b);
    y1[1] = luma(b + 4);
    int sb = a[0] + a[4] + b[0] + b[4];
    int sg = a[1] + a[5] + b[1] + b[5];
    int sr = a[2] + a[6] + b[2] + b[6];
    // >> of a negative int is arithmetic with g++ (and defined so since C++20).
    uv[0] = static_cast<std::uint8_t>(((112 * sb - 38 * sr - 74 * sg + 512) >> 10) + 128);
    uv[1] = static_cast<std::uint8_t>(((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128);
}

void rows_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1,
                 std::uint8_t* uv, std::uint32_t from, std::uint32_t width) {
    for (std::uint32_t x = from; x < width; x += 2)
        block(r0 + std::size_t{x} * 4, r1 + std::size_t{x} * 4, y0 + x, y1 + x, uv + x);
}

// Two 16-bit coefficients in one 32-bit lane, for madd: low half multiplies the low value.
constexpr int pair(int low, int high) {
    return static_cast<int>((static_cast<unsigned>(static_cast<std::uint16_t>(high)) << 16) |
                            static_cast<std::uint16_t>(low));
}

// ---- SSE2: 16 pixels of two rows per step -------------------------------------------------

struct Channels128 {
    __m128i b, g, r;  // eight 16-bit values each
};

inline Channels128 split128(__m128i p0, __m128i p1) {
    const __m128i m = _mm_set1_epi32(0xFF);
    Channels128 c;
    c.b = _mm_packs_epi32(_mm_and_si128(p0, m), _mm_and_si128(p1, m));
    c.g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), m), _mm_and_si128(_mm_srli_epi32(p1, 8), m));
    c.r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), m), _mm_and_si128(_mm_srli_epi32(p1, 16), m));
    return c;
}

inline __m128i luma128(const Channels128& c) {
    // The weighted sum stays below 65,536, so 16-bit lanes hold it exactly.
    __m128i s = _mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)), _mm_mullo_epi16(c.g, _mm_set1_epi16(129)));
    s = _mm_add_epi16(s, _mm_mullo_epi16(c.b, _mm_set1_epi16(25)));
    s = _mm_add_epi16(s, _mm_set1_epi16(128));
    return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(16));
}

// U and V of four blocks, one (U, V) pair of 16-bit values per 32-bit lane.
inline __m128i chroma128(const Channels128& top, const Channels128& bottom) {
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sb = _mm_madd_epi16(_mm_add_epi16(top.b, bottom.b), ones);
    __m128i sg = _mm_madd_epi16(_mm_add_epi16(top.g, bottom.g), ones);
    __m128i sr = _mm_madd_epi16(_mm_add_epi16(top.r, bottom.r), ones);
    __m128i br = _mm_or_si128(sb, _mm_slli_epi32(sr, 16));
    __m128i g1 = _mm_or_si128(sg, _mm_set1_epi32(0x10000));
    __m128i u = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(pair(112, -38))),
                              _mm_madd_epi16(g1, _mm_set1_epi32(pair(-74, 512))));
    __m128i v = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(pair(-18, 112))),
                              _mm_madd_epi16(g1, _mm_set1_epi32(pair(-94, 512))));
    u = _mm_add_epi32(_mm_srai_epi32(u, 10), _mm_set1_epi32(128));
    v = _mm_add_epi32(_mm_srai_epi32(v, 10), _mm_set1_epi32(128));
    return _mm_or_si128(u, _mm_slli_epi32(v, 16));
}

void rows_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
               std::uint32_t width) {
    std::uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i* a = reinterpret_cast<const __m128i*>(r0 + std::size_t{x} * 4);
        const __m128i* b = reinterpret_cast<const __m128i*>(r1 + std::size_t{x} * 4);
        Channels128 ta = split128(_mm_loadu_si128(a), _mm_loadu_si128(a + 1));
        Channels128 tb = split128(_mm_loadu_si128(a + 2), _mm_loadu_si128(a + 3));
        Channels128 ba = split128(_mm_loadu_si128(b), _mm_loadu_si128(b + 1));
        Channels128 bb = split128(_mm_loadu_si128(b + 2), _mm_loadu_si128(b + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma128(ta), luma128(tb)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma128(ba), luma128(bb)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(chroma128(ta, ba), chroma128(tb, bb)));
    }
    rows_scalar(r0, r1, y0, y1, uv, x, width);
}

// ---- AVX2: 32 pixels of two rows per step -------------------------------------------------
// maddubs multiplies unsigned by signed bytes and adds neighbours into 16 bits:
// - luma: the pixels are made signed (minus 128) and the weights 25, 129, 66 taken as the
//   unsigned side, so no sum saturates; the 128 × 220 taken away is added back with the bias;
// - chroma: half weights (all U and V weights are even), signed, against the unsigned pixels;
//   the pair of pixels is then summed with weight 2, which restores the full weights exactly.
// The 256-bit packs and horizontal adds work within each 128-bit half, which leaves the 32-bit
// groups in the order 0,2,4,6,1,3,5,7; one permutation per store puts them back.

__attribute__((target("avx2"))) inline __m256i bytes4(int b, int g, int r, int a) {
    return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint8_t>(b) | (static_cast<std::uint8_t>(g) << 8) |
                                              (static_cast<std::uint8_t>(r) << 16) |
                                              (static_cast<unsigned>(static_cast<std::uint8_t>(a)) << 24)));
}

// Luma of 16 pixels (two registers) as 16-bit values.
__attribute__((target("avx2"))) inline __m256i luma16(__m256i p0, __m256i p1) {
    const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i weights = bytes4(25, 129, 66, 0);
    __m256i t0 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p0, sign));
    __m256i t1 = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p1, sign));
    // 128 × 220 back, 128 to round, 16 << 8 for the offset; the sum fits 16 unsigned bits.
    __m256i s = _mm256_add_epi16(_mm256_hadd_epi16(t0, t1), _mm256_set1_epi16(static_cast<short>(28160 + 128 + 4096)));
    return _mm256_srli_epi16(s, 8);
}

// U or V of eight blocks (two registers of each row) in 32-bit lanes.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i a0, __m256i a1, __m256i b0, __m256i b1,
                                                       __m256i half_weights) {
    __m256i s0 = _mm256_add_epi16(_mm256_maddubs_epi16(a0, half_weights), _mm256_maddubs_epi16(b0, half_weights));
    __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(a1, half_weights), _mm256_maddubs_epi16(b1, half_weights));
    __m256i per_pixel = _mm256_hadd_epi16(s0, s1);  // half weight × two rows: within ±28,560
    __m256i sum = _mm256_madd_epi16(per_pixel, _mm256_set1_epi16(2));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(512 + (128 << 10))), 10);
}

__attribute__((target("avx2"))) void rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                                               std::uint8_t* y1, std::uint8_t* uv, std::uint32_t width) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i u_weights = bytes4(56, -37, -19, 0);
    const __m256i v_weights = bytes4(-9, -47, 56, 0);
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i* a = reinterpret_cast<const __m256i*>(r0 + std::size_t{x} * 4);
        const __m256i* b = reinterpret_cast<const __m256i*>(r1 + std::size_t{x} * 4);
        __m256i a0 = _mm256_loadu_si256(a), a1 = _mm256_loadu_si256(a + 1), a2 = _mm256_loadu_si256(a + 2),
                a3 = _mm256_loadu_si256(a + 3);
        __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1), b2 = _mm256_loadu_si256(b + 2),
                b3 = _mm256_loadu_si256(b + 3);
        __m256i ly0 = _mm256_packus_epi16(luma16(a0, a1), luma16(a2, a3));
        __m256i ly1 = _mm256_packus_epi16(luma16(b0, b1), luma16(b2, b3));
        __m256i ua = chroma8(a0, a1, b0, b1, u_weights), ub = chroma8(a2, a3, b2, b3, u_weights);
        __m256i va = chroma8(a0, a1, b0, b1, v_weights), vb = chroma8(a2, a3, b2, b3, v_weights);
        __m256i c = _mm256_packus_epi16(_mm256_or_si256(ua, _mm256_slli_epi32(va, 16)),
                                        _mm256_or_si256(ub, _mm256_slli_epi32(vb, 16)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), _mm256_permutevar8x32_epi32(ly0, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), _mm256_permutevar8x32_epi32(ly1, order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), _mm256_permutevar8x32_epi32(c, order));
    }
    rows_sse2(r0 + std::size_t{x} * 4, r1 + std::size_t{x} * 4, y0 + x, y1 + x, uv + x, width - x);
}

using RowsFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                        std::uint32_t);

RowsFn pick_rows() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? rows_avx2 : rows_sse2;
}

void rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
          std::uint32_t width) {
    static const RowsFn chosen = pick_rows();
    chosen(r0, r1, y0, y1, uv, width);
}

}  // namespace

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12) {
    if (width == 0 || height == 0) return;
    const std::size_t row = std::size_t{width} * 4;
    std::uint8_t* chroma = nv12 + std::size_t{width} * height;
    for (std::uint32_t y = 0; y + 1 < height; y += 2) {
        const std::uint8_t* r0 = bgra + row * y;
        rows(r0, r0 + row, nv12 + std::size_t{width} * y, nv12 + std::size_t{width} * (y + 1),
             chroma + std::size_t{width} * (y / 2), width);
    }
}

void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::size_t y_stride, std::uint8_t* u, std::uint8_t* v, std::size_t uv_stride,
                  std::uint8_t* chroma_row) {
    for (std::uint32_t row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* r0 = bgra + stride * row;
        rows(r0, r0 + stride, y + y_stride * row, y + y_stride * (row + 1), chroma_row, width);
        std::uint8_t* ur = u + uv_stride * (row / 2);
        std::uint8_t* vr = v + uv_stride * (row / 2);
        for (std::uint32_t i = 0; i < width / 2; ++i) {
            ur[i] = chroma_row[2 * i];
            vr[i] = chroma_row[2 * i + 1];
        }
    }
}

void bgra_to_nv12_reference(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                            std::uint8_t* nv12) {
    const std::size_t row = std::size_t{width} * 4;
    std::uint8_t* chroma = nv12 + std::size_t{width} * height;
    for (std::uint32_t y = 0; y + 1 < height; y += 2)
        rows_scalar(bgra + row * y, bgra + row * (y + 1), nv12 + std::size_t{width} * y,
                    nv12 + std::size_t{width} * (y + 1), chroma + std::size_t{width} * (y / 2), 0, width);
}

}  // namespace tarnvex
