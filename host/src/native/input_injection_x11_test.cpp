// XTest injection on the test display, read back from the server's own key and pointer state.
#include "host/src/native/input_injection_x11.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/env.h"
#include "tests/support/test_support.h"

// After the test framework, whose names Xlib's macros would hide.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace tarnvex {
namespace {

// Lets unique_ptr close the connection. It is not called for an empty pointer, so a skipped test
// closes nothing.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Reads the server's state over a connection of its own, apart from the one that injects. That
// works without waiting because inject_event ends with XSync, so the server has handled the event
// before the test asks.
class XInjection : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so no test runs with `d_` empty.
        if (!get_env("DISPLAY")) GTEST_SKIP() << "needs an X display";
        d_.reset(XOpenDisplay(nullptr));
        ASSERT_TRUE(d_);
    }
    // The server reports one bit per key code in 32 bytes: code 38 is bit 6 of byte 4. A symbol
    // without a key code reads as up, so a check for "up" means something only after the same key
    // was seen down.
    bool key_is_down(unsigned long keysym) {
        char keys[32];
        XQueryKeymap(d_.get(), keys);
        KeyCode code = XKeysymToKeycode(d_.get(), keysym);
        return code != 0 && (keys[code / 8] >> (code % 8)) & 1;
    }
    struct Pointer {
        int x = -1, y = -1;
        unsigned mask = 0;
    };
    Pointer pointer() {
        Pointer p;
        Window root, child;
        int wx, wy;
        XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
        return p;
    }
    std::unique_ptr<Display, DisplayCloser> d_;
};

// inject_event counts a key without a key code as delivered, so a gap in the symbol table would
// not show as a failed injection. Walking all 256 usages makes it show here.
TEST_F(XInjection, EveryInjectedKeyHasAKeyOnTheDisplay) {
    for (int u = 0; u < 256; ++u) {
        auto key = key_stroke_for_usage(static_cast<std::uint8_t>(u));
        if (!key) continue;
        SCOPED_TRACE(u);
        unsigned long sym = x_keysym_for(*key);
        ASSERT_NE(sym, 0ul);
        // F13 to F24 are not on every keyboard map; they count as delivered there.
        if (key->kind == KeyKind::VirtualKey && key->code >= 0x7C) continue;
        EXPECT_NE(XKeysymToKeycode(d_.get(), sym), 0) << XKeysymToString(sym);
    }
}

TEST_F(XInjection, KeysButtonsAndMovesReachTheServer) {
    test::ClipboardTestLock turn;  // the display's pointer and keyboard are this test's meanwhile
    ASSERT_TRUE(input_desktop_ready());
    int w = DisplayWidth(d_.get(), 0), h = DisplayHeight(d_.get(), 0);
    // Positions are scaled by size / 65536 and rounded down. At 1920 by 1080 this gives 960 and
    // 270, and the relative move then leads to 953 and 279.
    ASSERT_TRUE(inject_event(Event::Absolute{32768, 16384}));
    EXPECT_EQ(pointer().x, w / 2);
    EXPECT_EQ(pointer().y, h / 4);
    ASSERT_TRUE(inject_event(Event::Relative{-7, 9}));
    EXPECT_EQ(pointer().x, w / 2 - 7);
    EXPECT_EQ(pointer().y, h / 4 + 9);
    // The top of the scale stays inside the screen: 65535 * 1920 / 65536 rounds down to 1919, the
    // last column.
    ASSERT_TRUE(inject_event(Event::Absolute{65535, 65535}));
    EXPECT_EQ(pointer().x, w - 1);
    EXPECT_EQ(pointer().y, h - 1);

    struct Case {
        std::uint8_t usage;
        unsigned long keysym;
    };
    // The rows cover each way to a symbol: plain scan codes (a, less), extended ones (keypad
    // Enter, Left, right Alt) and a virtual key (Pause).
    for (const Case& c : {Case{0x04, XK_a}, Case{0x58, XK_KP_Enter}, Case{0x50, XK_Left}, Case{0xE6, XK_Alt_R},
                          Case{0x48, XK_Pause}, Case{0x64, XK_less}}) {
        SCOPED_TRACE(int(c.usage));
        ASSERT_TRUE(inject_event(Event::Key{c.usage, true}));
        EXPECT_TRUE(key_is_down(c.keysym));
        ASSERT_TRUE(inject_event(Event::Key{c.usage, false}));
        EXPECT_FALSE(key_is_down(c.keysym));
    }
    // Keypad equals is not injected at all, and counts as delivered.
    EXPECT_TRUE(inject_event(Event::Key{0x67, true}));

    // X numbers the middle button 2 and the right one 3, so event button 1 must show up under
    // Button3Mask and button 2 under Button2Mask.
    for (auto [button, mask] : {std::pair{0, Button1Mask}, std::pair{1, Button3Mask}, std::pair{2, Button2Mask}}) {
        SCOPED_TRACE(button);
        ASSERT_TRUE(inject_event(Event::Button{static_cast<std::uint8_t>(button), true}));
        EXPECT_TRUE(pointer().mask & mask);
        ASSERT_TRUE(inject_event(Event::Button{static_cast<std::uint8_t>(button), false}));
        EXPECT_FALSE(pointer().mask & mask);
    }
    // The X pointer mask has bits for buttons 1 to 5 only, and this one is sent as X button 8, so
    // the result of the call is all there is to check.
    EXPECT_TRUE(inject_event(Event::Button{3, true}));
    EXPECT_TRUE(inject_event(Event::Button{3, false}));
    EXPECT_TRUE(inject_event(Event::Wheel{1, -1}));
    // Button 5 is past the end of the button table. Release has no X event of its own; the session
    // turns it into single key and button releases before injecting.
    EXPECT_FALSE(inject_event(Event::Button{5, true}));
    EXPECT_FALSE(inject_event(Event::Release{}));
}

}  // namespace
}  // namespace tarnvex
