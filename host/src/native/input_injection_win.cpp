/*
 * Builds the INPUT records for one event and hands each to a sending function. inject_event
 * supplies send_one_input, which calls SendInput, while inject_event_with accepts any sender and
 * so can run without touching the desktop. Keys are first translated by key_stroke_for_usage. The
 * result tells whether every record needed was accepted.
 */
#include "host/src/native/input_injection_win.h"

#include <type_traits>

namespace tarnvex {

namespace {

// INPUT takes 40 bytes in a 64-bit build and 28 in a 32-bit one, so a 32-bit build stops here.
static_assert(sizeof(INPUT) == 40);

// One step is 120: a dy of -1 becomes -120, which the DWORD carries as 0xFFFFFF88.
constexpr int kWheelStep = WHEEL_DELTA;

INPUT key_input(const KeyStroke& key, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    DWORD flags = 0;
    switch (key.kind) {
        case KeyKind::Scan:
            in.ki.wScan = key.code;
            flags = KEYEVENTF_SCANCODE;
            break;
        case KeyKind::ExtendedScan:
            in.ki.wScan = key.code;
            flags = KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY;
            break;
        case KeyKind::VirtualKey:
            in.ki.wVk = key.code;
            break;
    }
    // A release must repeat the scan code and extended flags of its press, so the key-up flag is
    // added to them.
    if (!down) flags |= KEYEVENTF_KEYUP;
    in.ki.dwFlags = flags;
    return in;
}

INPUT mouse_input(LONG dx, LONG dy, DWORD data, DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = dx;
    in.mi.dy = dy;
    in.mi.mouseData = data;
    in.mi.dwFlags = flags;
    return in;
}

struct ButtonFlags {
    DWORD down, up, data;
};
// Indexed by the event's button number. The last two share their flags and differ only in the data
// value.
constexpr ButtonFlags kButtons[5] = {
    {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0},
    {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0},
    {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0},
    {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1},
    {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2},
};

}  // namespace

// SendInput takes a non-const pointer, hence the copy. It returns the number of records inserted,
// so 0 means failure.
bool send_one_input(const INPUT& input) {
    INPUT copy = input;
    return SendInput(1, &copy, sizeof(INPUT)) == 1;
}

bool inject_event_with(const Event& event, const SendOneInput& send) {
    return std::visit(
        [&](const auto& e) -> bool {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Event::Key>) {
                auto key = key_stroke_for_usage(e.usage);
                // A key left out of the table counts as delivered, so it does not look like a
                // failed injection.
                if (!key) return true;
                return send(key_input(*key, e.down));
            } else if constexpr (std::is_same_v<T, Event::Absolute>) {
                // Windows reads absolute positions as 0 to 65535 across the primary display; the
                // event's values are passed on unscaled.
                return send(mouse_input(e.x, e.y, 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE));
            } else if constexpr (std::is_same_v<T, Event::Relative>) {
                return send(mouse_input(e.dx, e.dy, 0, MOUSEEVENTF_MOVE));
            } else if constexpr (std::is_same_v<T, Event::Button>) {
                // Keeps the index inside the five entries of kButtons.
                if (e.button >= 5) return false;
                const auto& b = kButtons[e.button];
                return send(mouse_input(0, 0, b.data, e.down ? b.down : b.up));
            } else if constexpr (std::is_same_v<T, Event::Wheel>) {
                // mouseData is a DWORD that carries a signed amount.
                if (e.dy != 0 &&
                    !send(mouse_input(0, 0, static_cast<DWORD>(e.dy * kWheelStep), MOUSEEVENTF_WHEEL)))
                    return false;
                // A positive horizontal amount tilts to the right; the viewer's sign is the opposite.
                if (e.dx != 0 && !send(mouse_input(0, 0, static_cast<DWORD>(-e.dx * kWheelStep), MOUSEEVENTF_HWHEEL)))
                    return false;
                // Also reached when both amounts are zero and nothing was sent.
                return true;
            } else {
                return false;  // Release is the session's business
            }
        },
        static_cast<const Event::variant&>(event));
}

bool inject_event(const Event& event) { return inject_event_with(event, send_one_input); }

bool input_desktop_ready() {
    // The handle only proves that the input desktop can be opened, so it is closed at once.
    HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!desk) return false;
    CloseDesktop(desk);
    return GetSystemMetrics(SM_CMONITORS) == 1;
}

}  // namespace tarnvex
