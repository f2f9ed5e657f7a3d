// Capture of the X screen (the tests' private Xvfb).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host/src/native/capture.h"
#include "host/src/native/nv12.h"
#include "tests/support/test_support.h"

#include <X11/Xlib.h>
#undef Status

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// A borderless window of one colour. Tests of the same screen run side by side, so each uses a
// region of its own.
class ColourWindow {
public:
    // Opens its own connection to the display named by the environment. When that fails the window
    // is never made, and the tests find out through ok() before they use the other methods, which
    // need a live connection.
    ColourWindow(unsigned long rgb, int left, int top, int size) {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        XSetWindowAttributes a{};
        // Keeps a window manager from moving or decorating the window, so its pixels lie exactly
        // at left and top.
        a.override_redirect = True;
        a.background_pixel = rgb;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), left, top, static_cast<unsigned>(size), static_cast<unsigned>(size), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d_, w_);
        // Waits until the server has handled the requests, since Xlib otherwise keeps them in its
        // buffer. The pause after it leaves time for the window to show before a grab.
        XSync(d_, False);
        std::this_thread::sleep_for(100ms);
    }
    ~ColourWindow() {
        if (!d_) return;
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    void warp_pointer(int x, int y) {
        XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
        XSync(d_, False);
    }
    std::pair<int, int> pointer() {
        Window root, child;
        // Start at -1, which no point on the screen has, so an unfilled answer would not match the
        // expected position.
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

private:
    Display* d_ = nullptr;
    Window w_ = 0;
};

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    }
};

TEST_F(X11Capture, GeometryOfTheScreen) {
    auto g = read_display_geometry();
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->count, 1u);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(g->width, static_cast<std::uint32_t>(DisplayWidth(d, DefaultScreen(d))));
    EXPECT_EQ(g->height, static_cast<std::uint32_t>(DisplayHeight(d, DefaultScreen(d))));
    XCloseDisplay(d);
    auto size = check_display();
    ASSERT_TRUE(size) << size.error().message;
}

TEST_F(X11Capture, PictureAndPointer) {
    auto size = check_display();
    ASSERT_TRUE(size) << size.error().message;
    // The pointer and the top of the window stack are this test's alone meanwhile.
    test::ClipboardTestLock turn;
    ColourWindow red(0xFF0000, 300, 300, 200);
    ASSERT_TRUE(red.ok());
    red.warp_pointer(400, 400);
    auto cap = open_desktop_capture(size->width, size->height);
    ASSERT_TRUE(cap) << cap.error().message;
    EXPECT_EQ((*cap)->mode(), CaptureMode::XShm);
    // The position is taken before the grab and checked after the colours, so the search around
    // 400,400 rests on where the pointer really was.
    auto before = red.pointer();
    auto g = (*cap)->grab();
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(*g, GrabResult::Frame);
    const std::uint8_t* px = (*cap)->pixels();
    // Four bytes a pixel and no padding between rows: pixel 310,310 starts at (310 * width + 310)
    // * 4.
    auto at = [&](int x, int y) { return px + (std::size_t(y) * size->width + std::size_t(x)) * 4; };
    // Blue comes first, then green, then red, so pure red reads 0, 0, 255. The point is 10 pixels
    // inside the window and far from the pointer.
    EXPECT_EQ(at(310, 310)[0], 0);
    EXPECT_EQ(at(310, 310)[1], 0);
    EXPECT_EQ(at(310, 310)[2], 255);
    // The pointer is painted near its position.
    ASSERT_EQ(before, (std::pair{400, 400}));
    {
        // Looks at the 40 by 40 pixels around the pointer. A dark cursor pixel lowers red below
        // 255 and a white one raises green above 0, so either counts as changed.
        int changed = 0;
        for (int y = 380; y < 420; ++y)
            for (int x = 380; x < 420; ++x)
                if (at(x, y)[2] != 255 || at(x, y)[1] != 0) ++changed;
        EXPECT_GT(changed, 0);
    }
}

TEST_F(X11Capture, WorkerFeedWritesNv12Frames) {
    auto size = check_display();
    ASSERT_TRUE(size) << size.error().message;
    test::ClipboardTestLock turn;
    ColourWindow white(0xFFFFFF, 600, 40, 64);
    ASSERT_TRUE(white.ok());
    signal(SIGPIPE, SIG_IGN);  // as the host sets it: a closed pipe is a write error
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FileHandle read_end(fds[0]);
    const std::size_t frame = nv12_frame_size(size->width, size->height);
    Error ended;
    // The write end is passed by value and owned by the feed's thread, while ended is shared and
    // may be read only after join().
    std::thread feed([&, w = fds[1]] { ended = capture_to_worker(FileHandle(w), size->width, size->height, 30); });
    std::vector<std::uint8_t> buf(frame);
    std::size_t got = 0;
    // A pipe hands over a frame in pieces, so reading goes on from got until one whole frame is
    // there.
    while (got < frame) {
        auto n = read_end.read(std::as_writable_bytes(std::span(buf)).subspan(got));
        ASSERT_TRUE(n && *n > 0);
        got += *n;
    }
    read_end.close();  // the worker went away: the feed ends with the write error
    feed.join();
    EXPECT_FALSE(ended.message.empty());
    const std::size_t luma = std::size_t{size->width} * size->height;
    // The window covers x 600 to 663 and y 40 to 103, so 610,50 is inside it. White is 235 in
    // limited range video.
    EXPECT_EQ(buf[50 * size->width + 610], 235);               // white luma
    // Chroma has half the rows, each holding U and V in turn: luma row 50 becomes row 25, and
    // column 610 gives U at byte 610 and V at 611. White has no colour, hence 128.
    EXPECT_EQ(buf[luma + 25 * size->width + 610], 128);        // its U
    EXPECT_EQ(buf[luma + 25 * size->width + 611], 128);        // and V
}

}  // namespace
}  // namespace tarnvex
