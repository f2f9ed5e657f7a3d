/*
 * Conversions between text and values that accept only one reading of their input. The version
 * parser relies on the formatter below it: it parses leniently, writes the result again and
 * compares, so the two must keep the same form. The hex decoder rejects the entire text at the
 * first bad digit and returns no partial bytes. No function here keeps state between calls.
 */
#include "common/helpers.h"

#include <charconv>

namespace tarnvex {

std::optional<ReleaseVersion> parse_version(std::string_view text) {
    std::uint32_t parts[3];
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        if (piece.empty()) return std::nullopt;
        // The end check matters as much as the error code: from_chars stops at the first character
        // it can't use, so "2 " would otherwise pass as 2. A value above 4294967295 gives an error
        // code.
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
        if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        // Running out of dots is fine only at the third piece; "0.18" stops here with i = 1.
        if (dot == std::string_view::npos && i < 2) return std::nullopt;
    }
    ReleaseVersion v{parts[0], parts[1], parts[2]};
    // Reading back rules out a fourth piece, signs, leading zeros and spaces at once.
    if (fmt_version(v) != text) return std::nullopt;
    return v;
}

std::string fmt_version(const ReleaseVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text gives an empty vector, which differs from the missing result given for bad input.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The limit counts bytes, not characters, so a two-byte UTF-8 letter uses up two.
bool valid_text_payload(std::string_view bytes) {
    return !bytes.empty() && bytes.size() <= kMaxTextPayload && bytes.find('\0') == std::string_view::npos;
}

}  // namespace tarnvex
