/*
 * Turns an option text into encoder settings and prepares finished access units for a sink. The
 * lookup and the frame duration are pure functions over a constant table; delivery inspects the
 * first NAL header, picks a delimiter and passes both spans on without copying or changing the
 * unit.
 */
#include "launcher/src/native/mf/encoder.h"

#include <array>

namespace tarnvex {

namespace {

constexpr std::array<EncoderProfile, 5> kProfiles{{
    {"--video", false, 24, 6'000'000, 77, true},
    {"--video-h264-eco", false, 30, 10'000'000, 77, false},
    {"--video-vaapi", false, 60, 18'000'000, 77, false},
    {"--video-hevc-high", true, 60, 22'000'000, 1, false},
    {"--video-hevc-ultra", true, 60, 35'000'000, 1, false},
}};

// H.264: NAL type 9, primary_pic_type 7. HEVC: NAL type 35, layer 0, temporal id 0, pic_type 2.
constexpr std::byte kH264Delimiter[] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x09},
                                        std::byte{0xF0}};
constexpr std::byte kHevcDelimiter[] = {std::byte{0},    std::byte{0},    std::byte{0},   std::byte{1},
                                        std::byte{0x46}, std::byte{0x01}, std::byte{0x50}};

}  // namespace

std::optional<EncoderProfile> find_encoder_profile(std::string_view name) {
    for (const auto& p : kProfiles)
        if (p.name == name) return p;
    return std::nullopt;
}

// The division truncates, so 60 frames per second gives 166,666 and not 166,666.67. The rate must
// not be zero.
std::uint64_t frame_duration_for(std::uint32_t frames_per_second) { return 10'000'000u / frames_per_second; }

Status deliver_access_unit(std::span<const std::byte> unit, bool hevc, UnitSink& sink) {
    auto at = [&](std::size_t i) { return std::to_integer<unsigned>(unit[i]); };
    std::size_t header = 0;
    // The size test comes first so that the start code and the byte after it can be read; an empty
    // unit fails here too.
    if (unit.size() >= 5 && at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == 1)
        header = 4;
    else if (unit.size() >= 5 && at(0) == 0 && at(1) == 0 && at(2) == 1)
        header = 3;
    else
        return fail("Expected Annex B");
    unsigned nal = at(header);
    // HEVC keeps its type in bits 1 to 6, so 0x46 and 0x47 both match; H.264 uses the low five
    // bits, so 0x29 matches as 9.
    bool has_delimiter = hevc ? (nal & 0x7E) == 0x46 : (nal & 0x1F) == 9;
    std::span<const std::byte> delimiter;
    if (!has_delimiter) delimiter = hevc ? std::span<const std::byte>(kHevcDelimiter) : kH264Delimiter;
    return sink.put(delimiter, unit);
}

}  // namespace tarnvex
