// The SendInput records of each event, and real injection where Wine carries it out.
#include "host/src/native/input_injection_win.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnvex {
namespace {

// Stands in for the system call: each record is kept in order, and a call told to fail still
// leaves its record in `sent`, so a test can count the attempts. The callable from sender() holds
// `this`, so the Recorder must stay in place for as long as the callable is used.
struct Recorder {
    std::vector<INPUT> sent;
    int fail_from = -1;  // the first call that fails, -1 for none
    SendOneInput sender() {
        return [this](const INPUT& in) {
            // The record is added before the comparison, so `fail_from` counts calls from 0: with
            // 1, the first call gives 1 <= 1 and succeeds, the second gives 2 <= 1 and fails, as
            // does each later one.
            sent.push_back(in);
            return fail_from < 0 || static_cast<int>(sent.size()) <= fail_from;
        };
    }
};

TEST(SendInputRecords, Keys) {
    struct Case {
        std::uint8_t usage;
        bool down;
        WORD vk, scan;
        DWORD flags;
    };
    // 0x0009 is KEYEVENTF_EXTENDEDKEY (1) with KEYEVENTF_SCANCODE (8). The last three rows go out
    // by virtual key, with scan code 0 and no scan code flag.
    for (const Case& c : std::vector<Case>{
             {0x04, true, 0, 0x1E, KEYEVENTF_SCANCODE},
             {0x04, false, 0, 0x1E, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP},
             {0x50, true, 0, 0x4B, 0x0009},
             {0xE4, false, 0, 0x1D, 0x0009 | KEYEVENTF_KEYUP},
             {0x48, true, VK_PAUSE, 0, 0},
             {0x68, true, VK_F13, 0, 0},
             {0x73, false, VK_F24, 0, KEYEVENTF_KEYUP},
         }) {
        // The cast makes the trace print a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(int(c.usage));
        Recorder r;
        EXPECT_TRUE(inject_event_with(Event::Key{c.usage, c.down}, r.sender()));
        // ASSERT, because the next line indexes the vector and must not be reached when it is
        // empty.
        ASSERT_EQ(r.sent.size(), 1u);
        const INPUT& in = r.sent[0];
        EXPECT_EQ(in.type, INPUT_KEYBOARD);
        EXPECT_EQ(in.ki.wVk, c.vk);
        EXPECT_EQ(in.ki.wScan, c.scan);
        EXPECT_EQ(in.ki.dwFlags, c.flags);
        EXPECT_EQ(in.ki.time, 0u);
        EXPECT_EQ(in.ki.dwExtraInfo, 0u);
    }
    // Keys the table leaves out send nothing and count as delivered.
    for (std::uint8_t usage : {0x00, 0x66, 0x67, 0xE8}) {
        Recorder r;
        // With each call set to fail, a true result can come only from sending nothing at all.
        r.fail_from = 0;
        EXPECT_TRUE(inject_event_with(Event::Key{usage, true}, r.sender()));
        EXPECT_TRUE(r.sent.empty());
    }
}

TEST(SendInputRecords, MouseMovesButtonsAndWheels) {
    struct Expected {
        LONG dx, dy;
        DWORD data, flags;
    };
    struct Case {
        Event event;
        std::vector<Expected> inputs;
    };
    // A wheel notch is 120 units. Wheel{1, -1} yields the vertical record first, its sign kept (-1
    // gives -120), then the horizontal one with its sign turned round (1 gives -120). Hence
    // Wheel{-128, 0} becomes +15360, and a zero on an axis produces no record for it.
    for (const Case& c : std::vector<Case>{
             {Event::Absolute{65535, 0}, {{65535, 0, 0, 0x8001}}},
             {Event::Relative{-32768, 32767}, {{-32768, 32767, 0, 0x0001}}},
             {Event::Button{0, true}, {{0, 0, 0, 0x0002}}},
             {Event::Button{0, false}, {{0, 0, 0, 0x0004}}},
             {Event::Button{1, true}, {{0, 0, 0, 0x0008}}},
             {Event::Button{2, false}, {{0, 0, 0, 0x0040}}},
             {Event::Button{3, true}, {{0, 0, XBUTTON1, 0x0080}}},
             {Event::Button{4, false}, {{0, 0, XBUTTON2, 0x0100}}},
             {Event::Wheel{1, -1}, {{0, 0, static_cast<DWORD>(-120), 0x0800}, {0, 0, static_cast<DWORD>(-120), 0x1000}}},
             {Event::Wheel{0, 2}, {{0, 0, 240, 0x0800}}},
             {Event::Wheel{-128, 0}, {{0, 0, 128 * 120, 0x1000}}},
             {Event::Wheel{0, 0}, {}},
         }) {
        Recorder r;
        EXPECT_TRUE(inject_event_with(c.event, r.sender()));
        // The sizes must match before the loop, which uses one index for both vectors.
        ASSERT_EQ(r.sent.size(), c.inputs.size());
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            SCOPED_TRACE(i);
            const INPUT& in = r.sent[i];
            EXPECT_EQ(in.type, INPUT_MOUSE);
            EXPECT_EQ(in.mi.dx, c.inputs[i].dx);
            EXPECT_EQ(in.mi.dy, c.inputs[i].dy);
            EXPECT_EQ(in.mi.mouseData, c.inputs[i].data);
            EXPECT_EQ(in.mi.dwFlags, c.inputs[i].flags);
            EXPECT_EQ(in.mi.time, 0u);
        }
    }
}

TEST(SendInputRecords, Failures) {
    // A failed vertical wheel stops before the horizontal one.
    Recorder wheel;
    wheel.fail_from = 0;
    EXPECT_FALSE(inject_event_with(Event::Wheel{1, 1}, wheel.sender()));
    EXPECT_EQ(wheel.sent.size(), 1u);
    Recorder second;
    // The vertical record passes and the horizontal one fails, so both are in `sent` but the event
    // as a whole reports failure.
    second.fail_from = 1;
    EXPECT_FALSE(inject_event_with(Event::Wheel{1, 1}, second.sender()));
    EXPECT_EQ(second.sent.size(), 2u);
    Recorder key;
    key.fail_from = 0;
    EXPECT_FALSE(inject_event_with(Event::Key{0x04, true}, key.sender()));
    // Button 5 and Release send nothing and fail.
    Recorder none;
    EXPECT_FALSE(inject_event_with(Event::Button{5, true}, none.sender()));
    EXPECT_FALSE(inject_event_with(Event::Release{}, none.sender()));
    EXPECT_TRUE(none.sent.empty());
}

TEST(SendInputDesktop, AbsoluteAndRelativeMovesReachThePointer) {
    ASSERT_TRUE(input_desktop_ready());
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(w, 0);
    ASSERT_TRUE(inject_event(Event::Absolute{32768, 32768}));
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    // 32768 is the middle of the 0 to 65535 scale. On a screen 1920 wide the target is 960, and
    // 958 to 962 pass, which leaves room for rounding.
    EXPECT_NEAR(p.x, w / 2, 2);
    EXPECT_NEAR(p.y, h / 2, 2);
    // The origin has no rounding to allow for, so it is compared exactly.
    ASSERT_TRUE(inject_event(Event::Absolute{0, 0}));
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    // From here on just the delivery is checked. Each press is paired with its release so that the
    // desktop is not left with a button or key down.
    ASSERT_TRUE(inject_event(Event::Relative{0, 0}));
    ASSERT_TRUE(inject_event(Event::Button{1, true}));
    ASSERT_TRUE(inject_event(Event::Button{1, false}));
    ASSERT_TRUE(inject_event(Event::Key{0x68, true}));
    ASSERT_TRUE(inject_event(Event::Key{0x68, false}));
}

}  // namespace
}  // namespace tarnvex
