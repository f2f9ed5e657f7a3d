#include "host/src/native/capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

TEST(CheckDisplay, GeometryRule) {
    struct Case {
        DisplayGeometry g;
        bool usable;
    } cases[] = {
        {{1920, 1080, 1}, true},  {{2, 2, 1}, true},      {{8192, 8192, 1}, true}, {{1920, 1080, 2}, false},
        {{1920, 1080, 0}, false}, {{1921, 1080, 1}, false}, {{1920, 1081, 1}, false}, {{0, 0, 1}, false},
        {{8194, 1080, 1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_geometry(c.g), c.usable) << c.g.width << "x" << c.g.height << " on " << c.g.count;
        auto r = check_display(c.g);
        if (c.usable) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, (CaptureSize{c.g.width, c.g.height}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "Expected one active display of even dimensions");
        }
    }
}

TEST(CaptureLoop, FrameInterval) {
    EXPECT_EQ(frame_interval(24), 41'666'667ns);
    EXPECT_EQ(frame_interval(30), 33'333'333ns);
    EXPECT_EQ(frame_interval(60), 16'666'667ns);
}

// A scripted capture: each grab takes the next step; the geometry can be changed by a step.
class FakeCapture final : public DesktopCapture {
public:
    explicit FakeCapture(CaptureMode mode) : mode_(mode), pixels_(16, 0) {}
    CaptureMode mode() const override { return mode_; }
    Result<DisplayGeometry> geometry() override { return geometry_; }
    Result<GrabResult> grab() override {
        ++grabs;
        if (script) return script(grabs, *this);
        return GrabResult::Frame;
    }
    const std::uint8_t* pixels() const override { return pixels_.data(); }

    std::function<Result<GrabResult>(int, FakeCapture&)> script;
    DisplayGeometry geometry_{2, 2, 1};
    int grabs = 0;

private:
    CaptureMode mode_;
    std::vector<std::uint8_t> pixels_;
};

class RecordingSink final : public FrameSink {
public:
    Status frame(const std::uint8_t*) override { return note('F'); }
    Status repeat() override { return note('R'); }
    Status note(char c) {
        events.push_back({c, clock_type::now()});
        if (fail_after && events.size() >= fail_after) return fail("broken pipe");
        return {};
    }
    std::vector<std::pair<char, clock_type::time_point>> events;
    std::size_t fail_after = 0;
};

TEST(CaptureLoop, PacesFramesAndEndsOnTheSinkError) {
    FakeCapture cap(CaptureMode::Gdi);
    RecordingSink sink;
    sink.fail_after = 5;
    CaptureTiming t;
    t.interval = 20ms;
    auto begin = clock_type::now();
    Error e = run_capture_loop(cap, {2, 2}, t, sink);
    EXPECT_EQ(e.message, "broken pipe");
    ASSERT_EQ(sink.events.size(), 5u);
    for (auto& ev : sink.events) EXPECT_EQ(ev.first, 'F');
    // Four intervals lie between the first and the fifth frame (Wine sleeps a little short).
    EXPECT_GE(sink.events.back().second - sink.events.front().second, 70ms);
    EXPECT_GE(clock_type::now() - begin, 70ms);
}

TEST(CaptureLoop, StillScreenRepeatsAfterTheRepeatTime) {
    FakeCapture cap(CaptureMode::Duplication);
    // One frame, then nothing new; each empty grab takes 5 ms like a short AcquireNextFrame wait.
    cap.script = [](int n, FakeCapture&) -> Result<GrabResult> {
        if (n == 1) return GrabResult::Frame;
        std::this_thread::sleep_for(5ms);
        return GrabResult::NoNewFrame;
    };
    RecordingSink sink;
    sink.fail_after = 4;
    CaptureTiming t;
    t.interval = 10ms;
    t.repeat_after = 60ms;
    Error e = run_capture_loop(cap, {2, 2}, t, sink);
    EXPECT_EQ(e.message, "broken pipe");
    ASSERT_EQ(sink.events.size(), 4u);
    EXPECT_EQ(sink.events[0].first, 'F');
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(sink.events[i].first, 'R');
        auto gap = sink.events[i].second - sink.events[i - 1].second;
        EXPECT_GE(gap, 60ms);
        EXPECT_LT(gap, 200ms);
    }
}

TEST(CaptureLoop, NoFirstFrameInTime) {
    FakeCapture cap(CaptureMode::Duplication);
    cap.script = [](int, FakeCapture&) -> Result<GrabResult> {
        std::this_thread::sleep_for(2ms);
        return GrabResult::NoNewFrame;
    };
    RecordingSink sink;
    CaptureTiming t;
    t.first_frame_limit = 50ms;
    auto begin = clock_type::now();
    Error e = run_capture_loop(cap, {2, 2}, t, sink);
    EXPECT_EQ(e.message, "No desktop frame");
    EXPECT_GT(clock_type::now() - begin, 50ms);
    EXPECT_TRUE(sink.events.empty());
}

TEST(CaptureLoop, DisplayChanges) {
    struct Case {
        DisplayGeometry next;
        const char* message;
    } cases[] = {
        {{4, 2, 1}, "Display changed"},
        {{2, 2, 2}, "Expected one active display of even dimensions"},
        {{3, 2, 1}, "Expected one active display of even dimensions"},
    };
    for (const auto& c : cases) {
        FakeCapture cap(CaptureMode::Gdi);
        cap.script = [&](int n, FakeCapture& self) -> Result<GrabResult> {
            if (n == 2) self.geometry_ = c.next;
            return GrabResult::Frame;
        };
        RecordingSink sink;
        CaptureTiming t;
        t.interval = 1ms;
        Error e = run_capture_loop(cap, {2, 2}, t, sink);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(sink.events.size(), 2u);
    }
}

TEST(CaptureLoop, GrabErrorEndsTheCapture) {
    FakeCapture cap(CaptureMode::Duplication);
    cap.script = [](int, FakeCapture&) -> Result<GrabResult> { return fail("Missing desktop texture"); };
    RecordingSink sink;
    EXPECT_EQ(run_capture_loop(cap, {2, 2}, CaptureTiming{}, sink).message, "Missing desktop texture");
}

}  // namespace
}  // namespace tarnvex
