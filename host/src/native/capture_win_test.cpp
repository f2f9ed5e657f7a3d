// The GDI capture and the duplication fallback (under Wine, DuplicateOutput fails and GDI works).
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "host/src/native/capture.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// A topmost popup of one colour at the top-left corner.
class ColourWindow {
public:
    ColourWindow(COLORREF colour, int size) {
        brush_ = CreateSolidBrush(colour);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hbrBackground = brush_;
        wc.lpszClassName = L"TarnvexCaptureTest";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 0, 0,
                                size, size, nullptr, nullptr, wc.hInstance, nullptr);
        if (hwnd_) {
            UpdateWindow(hwnd_);
            pump(300ms);
        }
    }
    ~ColourWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
        DeleteObject(brush_);
    }
    bool ok() const { return hwnd_ != nullptr; }
    static void pump(std::chrono::milliseconds time) {
        auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    HBRUSH brush_ = nullptr;
    HWND hwnd_ = nullptr;
};

TEST(WindowsCapture, GdiFallbackCapturesTheScreen) {
    auto size = check_display();
    ASSERT_TRUE(size) << size.error().message;
    ColourWindow blue(RGB(0, 0, 255), 160);
    ASSERT_TRUE(blue.ok());
    auto cap = open_desktop_capture(size->width, size->height);
    ASSERT_TRUE(cap) << cap.error().message;
    // Wine offers a D3D11 device but no duplication: the capture must have switched to GDI.
    if (test::running_under_wine()) {
        EXPECT_EQ((*cap)->mode(), CaptureMode::Gdi);
    }
    Result<GrabResult> g = GrabResult::NoNewFrame;
    for (int i = 0; i < 20 && g && *g == GrabResult::NoNewFrame; ++i) g = (*cap)->grab();
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_EQ(*g, GrabResult::Frame);
    const std::uint8_t* px = (*cap)->pixels() + (std::size_t{20} * size->width + 140) * 4;
    EXPECT_EQ(px[0], 255);  // B
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 0);
    auto geometry = (*cap)->geometry();
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, size->width);
}

TEST(WindowsCapture, WrongSizeIsRefusedByTheLoop) {
    auto size = check_display();
    ASSERT_TRUE(size) << size.error().message;
    auto cap = open_desktop_capture(size->width, size->height);
    ASSERT_TRUE(cap) << cap.error().message;
    struct Sink final : FrameSink {
        Status frame(const std::uint8_t*) override { return {}; }
        Status repeat() override { return {}; }
    } sink;
    Error e = run_capture_loop(**cap, CaptureSize{size->width + 2, size->height}, CaptureTiming{}, sink);
    EXPECT_EQ(e.message, "Display changed");
}

}  // namespace
}  // namespace tarnvex
