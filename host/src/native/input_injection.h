// Input injection on the desktop: the key table from USB HID keyboard usages to the keys that
// SendInput takes, and the platform's injection of one event (SendInput on Windows; XTest on
// Linux, with XRandR for the monitor count).
#pragma once

#include <cstdint>
#include <optional>

#include "common/input_records.h"

namespace tarnvex {

// How a key is given to SendInput: a scan code, an extended scan code or a virtual key.
enum class KeyKind { Scan, ExtendedScan, VirtualKey };

struct KeyStroke {
    KeyKind kind = KeyKind::Scan;
    std::uint16_t code = 0;
    bool operator==(const KeyStroke&) const = default;
};

// The plain set-1 scan code of a usage (the keys that need neither the extended flag nor a
// virtual key).
std::optional<std::uint8_t> hid_to_scan_code(std::uint8_t usage);

// The key a usage injects; none when the usage is not injected at all (it counts as delivered).
std::optional<KeyStroke> key_stroke_for_usage(std::uint8_t usage);

// Injects one event; true when delivered or when the key table leaves the key out. A Button of
// 5 or more and Release inject nothing and fail.
bool inject_event(const Event& event);

// Whether input can reach the desktop: the input desktop opens and exactly one display is active.
bool input_desktop_ready();

}  // namespace tarnvex
