// Linux stand-in: XTest puts the events into the X server as if they came from its own
// devices, and XRRGetMonitors counts the active monitors. Keys go through the same table as on
// Windows and then to the X key that carries the key's symbol on the US layout.
#include "host/src/native/input_injection_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status
// XInput's device modes would hide the event names.
#undef Absolute
#undef Relative

#include <algorithm>
#include <array>
#include <mutex>
#include <type_traits>

namespace tarnvex {

namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Set-1 scan codes 0x00 to 0x58.
constexpr std::array<KeySym, 0x59> kScanKeysyms = [] {
    std::array<KeySym, 0x59> t{};
    t[0x01] = XK_Escape;
    const KeySym digits[] = {XK_1, XK_2, XK_3, XK_4, XK_5, XK_6, XK_7, XK_8, XK_9, XK_0};
    for (int i = 0; i < 10; ++i) t[0x02 + i] = digits[i];
    t[0x0C] = XK_minus;
    t[0x0D] = XK_equal;
    t[0x0E] = XK_BackSpace;
    t[0x0F] = XK_Tab;
    const KeySym top[] = {XK_q, XK_w, XK_e, XK_r, XK_t, XK_y, XK_u, XK_i, XK_o, XK_p};
    for (int i = 0; i < 10; ++i) t[0x10 + i] = top[i];
    t[0x1A] = XK_bracketleft;
    t[0x1B] = XK_bracketright;
    t[0x1C] = XK_Return;
    t[0x1D] = XK_Control_L;
    const KeySym home[] = {XK_a, XK_s, XK_d, XK_f, XK_g, XK_h, XK_j, XK_k, XK_l};
    for (int i = 0; i < 9; ++i) t[0x1E + i] = home[i];
    t[0x27] = XK_semicolon;
    t[0x28] = XK_apostrophe;
    t[0x29] = XK_grave;
    t[0x2A] = XK_Shift_L;
    t[0x2B] = XK_backslash;
    const KeySym bottom[] = {XK_z, XK_x, XK_c, XK_v, XK_b, XK_n, XK_m};
    for (int i = 0; i < 7; ++i) t[0x2C + i] = bottom[i];
    t[0x33] = XK_comma;
    t[0x34] = XK_period;
    t[0x35] = XK_slash;
    t[0x36] = XK_Shift_R;
    t[0x37] = XK_KP_Multiply;
    t[0x38] = XK_Alt_L;
    t[0x39] = XK_space;
    t[0x3A] = XK_Caps_Lock;
    for (int i = 0; i < 10; ++i) t[0x3B + i] = XK_F1 + i;
    t[0x45] = XK_Num_Lock;
    t[0x46] = XK_Scroll_Lock;
    t[0x47] = XK_KP_7;
    t[0x48] = XK_KP_8;
    t[0x49] = XK_KP_9;
    t[0x4A] = XK_KP_Subtract;
    t[0x4B] = XK_KP_4;
    t[0x4C] = XK_KP_5;
    t[0x4D] = XK_KP_6;
    t[0x4E] = XK_KP_Add;
    t[0x4F] = XK_KP_1;
    t[0x50] = XK_KP_2;
    t[0x51] = XK_KP_3;
    t[0x52] = XK_KP_0;
    t[0x53] = XK_KP_Decimal;
    t[0x56] = XK_less;
    t[0x57] = XK_F11;
    t[0x58] = XK_F12;
    return t;
}();

KeySym extended_keysym(std::uint16_t code) {
    switch (code) {
        case 0x1C: return XK_KP_Enter;
        case 0x1D: return XK_Control_R;
        case 0x35: return XK_KP_Divide;
        case 0x37: return XK_Print;
        case 0x38: return XK_Alt_R;
        case 0x47: return XK_Home;
        case 0x48: return XK_Up;
        case 0x49: return XK_Prior;
        case 0x4B: return XK_Left;
        case 0x4D: return XK_Right;
        case 0x4F: return XK_End;
        case 0x50: return XK_Down;
        case 0x51: return XK_Next;
        case 0x52: return XK_Insert;
        case 0x53: return XK_Delete;
        case 0x5B: return XK_Super_L;
        case 0x5C: return XK_Super_R;
        case 0x5D: return XK_Menu;
        default: return NoSymbol;
    }
}

}  // namespace

unsigned long x_keysym_for(const KeyStroke& key) {
    switch (key.kind) {
        case KeyKind::Scan: return key.code < kScanKeysyms.size() ? kScanKeysyms[key.code] : NoSymbol;
        case KeyKind::ExtendedScan: return extended_keysym(key.code);
        case KeyKind::VirtualKey:
            if (key.code == 0x13) return XK_Pause;
            if (key.code >= 0x7C && key.code <= 0x87) return XK_F13 + (key.code - 0x7C);
            return NoSymbol;
    }
    return NoSymbol;
}

namespace {

// X buttons of left, right, middle, X1 and X2.
constexpr unsigned kButtons[5] = {1, 3, 2, 8, 9};
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// One connection for the process's injections, opened on first use and again after a failed
// open. The session thread is its only regular user; the lock keeps checks from other threads
// safe.
class XInput {
public:
    static XInput& instance() {
        static XInput* x = new XInput;
        return *x;
    }
    template <class F>
    bool with_display(F&& f) {
        std::lock_guard lock(m_);
        if (!d_) {
            XInitThreads();
            XSetErrorHandler(ignore_x_error);
            d_ = XOpenDisplay(nullptr);
            if (!d_) return false;
            int event_base = 0, error_base = 0, major = 0, minor = 0;
            xtest_ = XTestQueryExtension(d_, &event_base, &error_base, &major, &minor);
            randr_ = XRRQueryExtension(d_, &event_base, &error_base);
        }
        if (!xtest_) return false;
        return f(d_, randr_);
    }

private:
    std::mutex m_;
    Display* d_ = nullptr;
    bool xtest_ = false;
    bool randr_ = false;
};

bool click(Display* d, unsigned button) {
    return XTestFakeButtonEvent(d, button, True, CurrentTime) && XTestFakeButtonEvent(d, button, False, CurrentTime);
}

bool notches(Display* d, int count, unsigned positive, unsigned negative) {
    unsigned button = count > 0 ? positive : negative;
    for (int i = 0; i < std::abs(count); ++i)
        if (!click(d, button)) return false;
    return true;
}

bool inject_on(Display* d, const Event& event) {
    return std::visit(
        [&](const auto& e) -> bool {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Event::Key>) {
                auto key = key_stroke_for_usage(e.usage);
                if (!key) return true;
                KeyCode code = XKeysymToKeycode(d, x_keysym_for(*key));
                // A key this keyboard map lacks cannot be pressed; like an uncovered usage it
                // counts as delivered.
                if (code == 0) return true;
                return XTestFakeKeyEvent(d, code, e.down ? True : False, CurrentTime);
            } else if constexpr (std::is_same_v<T, Event::Absolute>) {
                int screen = DefaultScreen(d);
                Window root = RootWindow(d, screen);
                Window ignored;
                int rx = 0, ry = 0;
                unsigned w = 0, h = 0, border = 0, depth = 0;
                if (!XGetGeometry(d, root, &ignored, &rx, &ry, &w, &h, &border, &depth) || w == 0 || h == 0)
                    return false;
                // The 0 to 65535 scale covers the whole screen, as the normalised coordinates do.
                int x = static_cast<int>((static_cast<unsigned long>(e.x) * w) >> 16);
                int y = static_cast<int>((static_cast<unsigned long>(e.y) * h) >> 16);
                return XTestFakeMotionEvent(d, screen, x, y, CurrentTime);
            } else if constexpr (std::is_same_v<T, Event::Relative>) {
                return XTestFakeRelativeMotionEvent(d, e.dx, e.dy, CurrentTime);
            } else if constexpr (std::is_same_v<T, Event::Button>) {
                if (e.button >= 5) return false;
                return XTestFakeButtonEvent(d, kButtons[e.button], e.down ? True : False, CurrentTime);
            } else if constexpr (std::is_same_v<T, Event::Wheel>) {
                if (e.dy != 0 && !notches(d, e.dy, kWheelUp, kWheelDown)) return false;
                // As on Windows, the viewer's horizontal sign is the opposite of the tilt.
                if (e.dx != 0 && !notches(d, -e.dx, kWheelRight, kWheelLeft)) return false;
                return true;
            } else {
                return false;
            }
        },
        static_cast<const Event::variant&>(event));
}

}  // namespace

bool inject_event(const Event& event) {
    return XInput::instance().with_display([&](Display* d, bool) {
        bool sent = inject_on(d, event);
        // Round trip: the event has reached the server before the next command is answered.
        XSync(d, False);
        return sent;
    });
}

bool input_desktop_ready() {
    return XInput::instance().with_display([](Display* d, bool randr) {
        if (!randr) return true;  // no RandR: one screen, one monitor
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
        if (monitors) XRRFreeMonitors(monitors);
        return n == 1;
    });
}

}  // namespace tarnvex
