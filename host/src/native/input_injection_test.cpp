// The key table from HID keyboard usages to the keys SendInput takes.
#include "host/src/native/input_injection.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

constexpr KeyStroke scan(std::uint16_t c) { return {KeyKind::Scan, c}; }
constexpr KeyStroke ext(std::uint16_t c) { return {KeyKind::ExtendedScan, c}; }
constexpr KeyStroke vk(std::uint16_t c) { return {KeyKind::VirtualKey, c}; }

TEST(KeyTable, UsagesGiveTheirKeys) {
    struct Case {
        std::uint8_t usage;
        std::optional<KeyStroke> key;
    };
    for (const Case& c : std::vector<Case>{
             {0x04, scan(0x1E)}, {0x05, scan(0x30)}, {0x1D, scan(0x2C)},  // A, B, Z
             {0x1E, scan(0x02)}, {0x26, scan(0x0A)}, {0x27, scan(0x0B)},  // 1, 9, 0
             {0x28, scan(0x1C)}, {0x29, scan(0x01)}, {0x2C, scan(0x39)}, {0x31, scan(0x2B)}, {0x32, scan(0x2B)},
             {0x35, scan(0x29)}, {0x39, scan(0x3A)},                       // grave, Caps Lock
             {0x3A, scan(0x3B)}, {0x43, scan(0x44)}, {0x44, scan(0x57)}, {0x45, scan(0x58)},  // F1, F10-F12
             {0x46, ext(0x37)}, {0x47, scan(0x46)}, {0x48, vk(0x13)},      // Print Screen, Scroll Lock, Pause
             {0x49, ext(0x52)}, {0x4C, ext(0x53)}, {0x4F, ext(0x4D)}, {0x52, ext(0x48)},  // Insert .. Up
             {0x53, scan(0x45)}, {0x54, ext(0x35)}, {0x55, scan(0x37)}, {0x57, scan(0x4E)}, {0x58, ext(0x1C)},
             {0x59, scan(0x4F)}, {0x61, scan(0x49)}, {0x62, scan(0x52)}, {0x63, scan(0x53)},  // keypad
             {0x64, scan(0x56)}, {0x65, ext(0x5D)},
             {0x68, vk(0x7C)}, {0x73, vk(0x87)},                           // F13, F24
             {0xE0, scan(0x1D)}, {0xE1, scan(0x2A)}, {0xE2, scan(0x38)}, {0xE3, ext(0x5B)},
             {0xE4, ext(0x1D)}, {0xE5, scan(0x36)}, {0xE6, ext(0x38)}, {0xE7, ext(0x5C)},
             // Not injected: reserved, Power, keypad equals, the rest of the page.
             {0x00, std::nullopt}, {0x03, std::nullopt}, {0x66, std::nullopt}, {0x67, std::nullopt},
             {0x74, std::nullopt}, {0xDF, std::nullopt}, {0xE8, std::nullopt}, {0xFF, std::nullopt},
         }) {
        SCOPED_TRACE(int(c.usage));
        EXPECT_EQ(key_stroke_for_usage(c.usage), c.key);
    }
}

TEST(KeyTable, PlainScanCodesAreTheScanRowsOnly) {
    // Keypad equals has a plain code that is never injected.
    EXPECT_EQ(hid_to_scan_code(0x67), 0x59);
    int injected = 0;
    for (int u = 0; u < 256; ++u) {
        auto key = key_stroke_for_usage(static_cast<std::uint8_t>(u));
        if (!key) continue;
        ++injected;
        if (key->kind == KeyKind::Scan) {
            EXPECT_EQ(hid_to_scan_code(static_cast<std::uint8_t>(u)), key->code) << u;
        }
    }
    // 0x04 to 0x65 without none, 0x68 to 0x73, 0xE0 to 0xE7.
    EXPECT_EQ(injected, (0x65 - 0x04 + 1) + 12 + 8);
}

}  // namespace
}  // namespace tarnvex
