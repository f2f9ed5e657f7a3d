// The rule for the names that received files may take.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/src/file_receiver.h"

namespace tarnvex {

namespace {

// Both ends are inclusive, so a single code point has first equal to last. The table below has to
// stay in ascending order without overlaps, because is_numeric searches it by halves.
struct Range {
    char32_t first, last;
};

// Every code point that Unicode counts as numeric (general categories Nd, Nl and No).
constexpr Range kNumeric[] = {
    {0x0030, 0x0039}, {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x0660, 0x0669}, {0x06F0, 0x06F9},
    {0x07C0, 0x07C9}, {0x0966, 0x096F}, {0x09E6, 0x09EF}, {0x09F4, 0x09F9}, {0x0A66, 0x0A6F}, {0x0AE6, 0x0AEF},
    {0x0B66, 0x0B6F}, {0x0B72, 0x0B77}, {0x0BE6, 0x0BF2}, {0x0C66, 0x0C6F}, {0x0C78, 0x0C7E}, {0x0CE6, 0x0CEF},
    {0x0D58, 0x0D5E}, {0x0D66, 0x0D78}, {0x0DE6, 0x0DEF}, {0x0E50, 0x0E59}, {0x0ED0, 0x0ED9}, {0x0F20, 0x0F33},
    {0x1040, 0x1049}, {0x1090, 0x1099}, {0x1369, 0x137C}, {0x16EE, 0x16F0}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9},
    {0x1810, 0x1819}, {0x1946, 0x194F}, {0x19D0, 0x19DA}, {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49}, {0x1C50, 0x1C59}, {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089},
    {0x2150, 0x2182}, {0x2185, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD},
    {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3038, 0x303A}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F},
    {0x3251, 0x325F}, {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA620, 0xA629}, {0xA6E6, 0xA6EF}, {0xA830, 0xA835},
    {0xA8D0, 0xA8D9}, {0xA900, 0xA909}, {0xA9D0, 0xA9D9}, {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9},
    {0xFF10, 0xFF19}, {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB},
    {0x10320, 0x10323}, {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9},
    {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B},
    {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF},
    {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54},
    {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9},
    {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659},
    {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959}, {0x11C50, 0x11C6C},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3},
    {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E8C7, 0x1E8CF},
    {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D},
    {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

bool is_numeric(char32_t c) {
    // Finds the first range that starts after c, so only the range before it can hold c. For
    // U+00B9 that is {0x00B9, 0x00B9}, a match; U+00BA lands on the same range but lies past its
    // end. Below U+0030 there is no earlier range, and the begin test stops std::prev from leaving
    // the table.
    auto it = std::upper_bound(std::begin(kNumeric), std::end(kNumeric), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(kNumeric) && c <= std::prev(it)->last;
}

// Decodes the code point at text[i] and advances i; false for a malformed sequence.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& out) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would turn negative and miss
    // the comparisons below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    std::size_t len;
    char32_t c;
    if (b < 0x80) {
        len = 1, c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, c = b & 0x07;
    } else {
        // Left over are continuation bytes with no lead (0x80 to 0xBF), 0xC0 and 0xC1, which could
        // start only overlong forms, and bytes above 0xF4, which would pass U+10FFFF.
        return false;
    }
    // A sequence cut off by the end of the name is malformed; this check also keeps the loop below
    // within the text.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits. E2 82 AC starts as 0x02, becomes 0x82 and ends as
        // 0x20AC.
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
        return false;
    // The index and the output change only on success, and the index always moves by at least one
    // byte, so the caller's loop ends.
    i += len;
    out = c;
    return true;
}

// The upper-case form of one code point as far as it matters for the reserved names: every
// letter whose upper case is plain ASCII is mapped; any other code point stays as it is, since its
// upper case is neither ASCII nor (for a numeric one) anything but numeric again.
void append_upper(std::u32string& out, char32_t c) {
    if (c >= 'a' && c <= 'z') {
        out += static_cast<char32_t>(c - 'a' + 'A');
        return;
    }
    switch (c) {
        case 0x00DF: out += U"SS"; return;   // sharp s
        case 0x0131: out += U"I"; return;    // dotless i
        case 0x017F: out += U"S"; return;    // long s
        case 0xFB00: out += U"FF"; return;   // ligatures
        case 0xFB01: out += U"FI"; return;
        case 0xFB02: out += U"FL"; return;
        case 0xFB03: out += U"FFI"; return;
        case 0xFB04: out += U"FFL"; return;
        case 0xFB05:
        case 0xFB06: out += U"ST"; return;
        default: out += c;
    }
}

// Expects the stem already passed through append_upper, since the comparison is exact.
bool reserved_stem(const std::u32string& upper) {
    for (std::u32string_view word : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"})
        if (upper == word) return true;
    // The numeric test goes beyond ASCII digits: COM1 and COM followed by superscript one (U+00B9)
    // are both reserved. COM10 has five code points and passes. The size test comes first, so
    // upper[3] exists.
    for (std::u32string_view prefix : {U"COM", U"LPT"})
        if (upper.size() == 4 && upper.starts_with(prefix) && is_numeric(upper[3])) return true;
    return false;
}

}  // namespace

bool received_name_allowed(std::string_view name) {
    // The limit counts UTF-8 bytes, not characters: 80 characters of three bytes each just fit.
    if (name.empty() || name.size() > 240 || name.front() == '.') return false;
    // Windows drops trailing dots and spaces, so such a name would end up as a different one on
    // disk.
    if (name.back() == '.' || name.back() == ' ') return false;
    std::u32string stem;
    bool in_stem = true;
    for (std::size_t i = 0; i < name.size();) {
        char32_t c;
        if (!next_code_point(name, i, c)) return false;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        // Path separators are among these, so an accepted name stays a single path component; a
        // colon would name a drive or an NTFS stream.
        if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) return false;
        // The stem ends at the first dot, so "nul.tar.gz" is judged as NUL and refused, while
        // "null.txt" passes. The loop goes on after the dot because the character checks cover the
        // whole name.
        if (c == '.') in_stem = false;
        if (in_stem) append_upper(stem, c);
    }
    return !reserved_stem(stem);
}

}  // namespace tarnvex
