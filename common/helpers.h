// Small rules that several parts of the system must apply the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvex {

struct ReleaseVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const ReleaseVersion&) const = default;
};

inline constexpr ReleaseVersion kReleaseVersion{0, 18, 2};
inline constexpr std::string_view kReleaseVersionText = "0.18.2";

// Three unsigned 32-bit decimal numbers joined by "." that must read back identically.
std::optional<ReleaseVersion> parse_version(std::string_view text);
std::string fmt_version(const ReleaseVersion& v);

// Pairs of hexadecimal digits to bytes; none when a pair is not two hex digits.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);
// Bytes to lower-case hexadecimal digits.
std::string to_hex(const std::uint8_t* data, std::size_t size);

inline constexpr std::size_t kMaxTextPayload = 65528;
// 1 to 65528 bytes without a zero byte.
bool valid_text_payload(std::string_view bytes);

}  // namespace tarnvex
