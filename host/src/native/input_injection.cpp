/*
 * Turns a keyboard usage into the key to inject, using small tables, offsets and switches, with no
 * state. key_stroke_for_usage settles the extended and virtual keys first, then asks
 * hid_to_scan_code for a plain code and drops codes that are too high. A usage that matches
 * nothing yields no key.
 */
#include "host/src/native/input_injection.h"

#include <array>

namespace tarnvex {

namespace {

// Set-1 scan codes from 0x59 on are outside what is injected (keypad equals, for one).
constexpr std::uint8_t kFirstUninjectedScanCode = 0x59;

// Indexed by usage minus 0x04, in alphabetical order: 0x04 (A) gives 0x1E and 0x1D (Z) gives 0x2C.
constexpr std::array<std::uint8_t, 26> kLetters = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                   0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                   0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
// Enter through Caps Lock (0x28 to 0x39).
constexpr std::array<std::uint8_t, 18> kControlsAndPunctuation = {
    0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35, 0x3A};
// Insert through Up (0x49 to 0x52), all extended.
constexpr std::array<std::uint8_t, 10> kNavigation = {0x52, 0x47, 0x49, 0x53, 0x4F, 0x51, 0x4D, 0x4B, 0x50, 0x48};
// Keypad 1 to 9, 0 and period (0x59 to 0x63).
constexpr std::array<std::uint8_t, 11> kKeypadDigits = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D,
                                                        0x47, 0x48, 0x49, 0x52, 0x53};

constexpr std::uint16_t kVkPause = 0x13;

}  // namespace

std::optional<std::uint8_t> hid_to_scan_code(std::uint8_t u) {
    if (u >= 0x04 && u <= 0x1D) return kLetters[u - 0x04];
    // The digit row is contiguous in both numberings: 0x1E (1) gives 0x02 and 0x27 (0) gives 0x0B.
    if (u >= 0x1E && u <= 0x27) return static_cast<std::uint8_t>(u - 0x1C);
    // Usages 0x31 and 0x32 both give 0x2B, so a scan code does not always lead back to one usage.
    if (u >= 0x28 && u <= 0x39) return kControlsAndPunctuation[u - 0x28];
    // F1 to F10 run from 0x3B to 0x44. F11 and F12 do not continue that run, so the switch handles
    // them.
    if (u >= 0x3A && u <= 0x43) return static_cast<std::uint8_t>(u + 1);
    switch (u) {
        case 0x44: return 0x57;
        case 0x45: return 0x58;
        case 0x47: return 0x46;
        case 0x53: return 0x45;
        case 0x55: return 0x37;
        case 0x56: return 0x4A;
        case 0x57: return 0x4E;
        case 0x64: return 0x56;
        // Keypad equals has a scan code of its own that is not injected.
        case 0x67: return 0x59;
        case 0xE0: return 0x1D;
        case 0xE1: return 0x2A;
        case 0xE2: return 0x38;
        case 0xE5: return 0x36;
        default: break;
    }
    if (u >= 0x59 && u <= 0x63) return kKeypadDigits[u - 0x59];
    return std::nullopt;
}

std::optional<KeyStroke> key_stroke_for_usage(std::uint8_t u) {
    auto extended = [](std::uint16_t code) { return KeyStroke{KeyKind::ExtendedScan, code}; };
    // These codes also belong to keypad keys: 0x49 (Insert) and 0x62 (keypad 0) both use 0x52, and
    // only the extended kind tells them apart.
    if (u >= 0x49 && u <= 0x52) return extended(kNavigation[u - 0x49]);
    // F13 to F24 go by virtual key: 0x68 + 0x14 is 0x7C and 0x73 + 0x14 is 0x87.
    if (u >= 0x68 && u <= 0x73) return KeyStroke{KeyKind::VirtualKey, static_cast<std::uint16_t>(u + 0x14)};
    switch (u) {
        case 0x46: return extended(0x37);
        case 0x48: return KeyStroke{KeyKind::VirtualKey, kVkPause};
        case 0x54: return extended(0x35);
        case 0x58: return extended(0x1C);
        case 0x65: return extended(0x5D);
        case 0xE3: return extended(0x5B);
        case 0xE4: return extended(0x1D);
        case 0xE6: return extended(0x38);
        case 0xE7: return extended(0x5C);
        default: break;
    }
    auto scan = hid_to_scan_code(u);
    // Usage 0x67 gives 0x59, which equals the limit and is dropped; F12 at 0x58 is the highest
    // code that passes.
    if (!scan || *scan >= kFirstUninjectedScanCode) return std::nullopt;
    return KeyStroke{KeyKind::Scan, *scan};
}

}  // namespace tarnvex
