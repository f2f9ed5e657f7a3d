// BGRA pictures to the 4:2:0 layouts the encoders take, ITU-R BT.601 limited range in integer
// arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvex {

// Bytes of an NV12 frame: the luma plane, then interleaved U,V at half resolution.
constexpr std::size_t nv12_frame_size(std::uint32_t width, std::uint32_t height) {
    return std::size_t{width} * height + std::size_t{width} * height / 2;
}

// Converts a top-down picture of width × height pixels (B,G,R,A bytes, rows of width × 4 bytes)
// into an NV12 frame of nv12_frame_size bytes. Width and height are even; the alpha byte is
// never read.
void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12);

// The same conversion with a row stride, into three planes (I420). The U and V planes are
// width / 2 × height / 2; `chroma_row` is scratch of at least width bytes.
void bgra_to_i420(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::size_t y_stride, std::uint8_t* u, std::uint8_t* v, std::size_t uv_stride,
                  std::uint8_t* chroma_row);

// The plain per-pixel formula, for tests.
void bgra_to_nv12_reference(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                            std::uint8_t* nv12);

}  // namespace tarnvex
