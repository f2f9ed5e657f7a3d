// The in-process H.264 encoder (OpenH264, screen content, 24 frames/s, 8 Mbit/s), used by the
// --video stream when no encoder worker gives output, and by the doctor's test encode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"

class ISVCEncoder;

namespace tarnvex {

// Where encoded bytes go (the connection, or a test buffer).
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
};

// A captured picture: B,G,R,A bytes, rows top-down.
struct DesktopFrame {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
};

struct TargetSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const TargetSize&) const = default;
};

// The access unit delimiter written before every access unit.
inline constexpr std::uint8_t kAccessUnitDelimiter[] = {0, 0, 0, 1, 0x09, 0x30};
inline constexpr std::int64_t kSoftwareFrameIntervalNs = 41'666'667;

// The encoded size for a display: scaled down to fit 1920 × 1080 (either way round), each side
// rounded down to even. Exact integer arithmetic.
Result<TargetSize> software_target_size(std::uint32_t width, std::uint32_t height);

// Nearest-neighbour scaling into scratch; the frame's own bytes when nothing needs doing.
const std::uint8_t* scale_desktop_frame(const DesktopFrame& frame, std::uint32_t target_width,
                                        std::uint32_t target_height, std::vector<std::uint8_t>& scratch);

class SoftwareEncoder {
public:
    SoftwareEncoder() = default;
    SoftwareEncoder(SoftwareEncoder&&) noexcept;
    SoftwareEncoder& operator=(SoftwareEncoder&&) noexcept;
    ~SoftwareEncoder();

    std::uint32_t target_width = 0, target_height = 0;
    std::uint32_t source_width = 0, source_height = 0;
    bool has_frame = false;

private:
    friend Result<SoftwareEncoder> new_software_encoder(std::uint32_t, std::uint32_t);
    friend Status encode_frame(SoftwareEncoder&, const std::optional<DesktopFrame>&, ByteSink&);
    ISVCEncoder* codec_ = nullptr;
    std::vector<std::uint8_t> picture_;  // I420: Y, then U, then V
    std::vector<std::uint8_t> chroma_row_;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> output_;
    std::int64_t started_ms_ = 0;
};

Result<SoftwareEncoder> new_software_encoder(std::uint32_t source_width, std::uint32_t source_height);
// Encodes one frame, or the kept picture again when `frame` is empty. Writes the delimiter and
// the access unit in two writes; a frame the rate control skips writes nothing.
Status encode_frame(SoftwareEncoder& encoder, const std::optional<DesktopFrame>& frame, ByteSink& out);

// The in-process --video stream: capture at 24 frames/s into the encoder, onto the connection.
// Returns only with the error that ended it.
Error stream_software_video(ByteSink& connection, std::uint32_t width, std::uint32_t height);

}  // namespace tarnvex
