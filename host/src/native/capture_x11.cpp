// Linux stand-in: XShm copies of the X root window with the XFixes pointer image painted in,
// XRandR for the number of monitors.
#include "host/src/native/capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace tarnvex {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Xlib's default handler ends the process on any protocol error (a capture racing a resize,
// for one); a failed request is reported by its call's result instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Result<DisplayPtr> open_display() {
    static const bool handler_set = [] {
        XSetErrorHandler(ignore_x_error);
        return true;
    }();
    (void)handler_set;
    DisplayPtr d(XOpenDisplay(nullptr));
    if (!d) return fail("Desktop unavailable");
    return d;
}

DisplayGeometry geometry_of(Display* d) {
    DisplayGeometry g;
    Window root = DefaultRootWindow(d);
    Window ignored_root;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    // The root window's current size (it follows XRandR changes, the cached screen does not).
    if (XGetGeometry(d, root, &ignored_root, &x, &y, &w, &h, &border, &depth)) {
        g.width = w;
        g.height = h;
    }
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(d, &event_base, &error_base)) {
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
        if (monitors) XRRFreeMonitors(monitors);
        g.count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    } else {
        g.count = 1;
    }
    return g;
}

// Source-over of the premultiplied ARGB pointer image.
void paint_pointer(Display* d, std::uint8_t* pixels, std::uint32_t width, std::uint32_t height) {
    XFixesCursorImage* img = XFixesGetCursorImage(d);
    if (!img) return;
    const long left = static_cast<long>(img->x) - img->xhot;
    const long top = static_cast<long>(img->y) - img->yhot;
    for (long cy = 0; cy < img->height; ++cy) {
        long py = top + cy;
        if (py < 0 || py >= static_cast<long>(height)) continue;
        for (long cx = 0; cx < img->width; ++cx) {
            long px = left + cx;
            if (px < 0 || px >= static_cast<long>(width)) continue;
            // Each element is an unsigned long holding 32 bits of ARGB.
            std::uint32_t argb = static_cast<std::uint32_t>(img->pixels[cy * img->width + cx]);
            std::uint32_t a = argb >> 24;
            if (a == 0) continue;
            std::uint8_t* p = pixels + (static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)) * 4;
            const std::uint32_t inv = 255 - a;
            p[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (argb & 0xFF) + (p[0] * inv + 127) / 255));
            p[1] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((argb >> 8) & 0xFF) + (p[1] * inv + 127) / 255));
            p[2] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((argb >> 16) & 0xFF) + (p[2] * inv + 127) / 255));
        }
    }
    XFree(img);
}

class XShmCapture final : public DesktopCapture {
public:
    ~XShmCapture() override {
        if (attached_) XShmDetach(display_.get(), &shm_);
        if (image_) {
            image_->data = nullptr;  // the segment is not the image's to free
            XDestroyImage(image_);
        }
        if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        if (display_) XSync(display_.get(), False);
    }

    Status init(std::uint32_t width, std::uint32_t height) {
        width_ = width;
        height_ = height;
        display_ = TX_TRY(open_display());
        Display* d = display_.get();
        if (!XShmQueryExtension(d)) return fail("No desktop bitmap");
        int event_base = 0, error_base = 0;
        has_fixes_ = XFixesQueryExtension(d, &event_base, &error_base);
        int screen = DefaultScreen(d);
        image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                 ZPixmap, nullptr, &shm_, width, height);
        if (!image_) return fail("No desktop bitmap");
        // The picture must already be B,G,R,A in rows of width × 4 bytes.
        if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
            image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF ||
            image_->bytes_per_line != static_cast<int>(width * 4))
            return fail("Unsupported X screen format");
        const std::size_t bytes = std::size_t{width} * height * 4;
        // The segment is removed at once; it lives until both sides detach.
        shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return fail(last_os_error());
        shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
            Error e = last_os_error();
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            return fail(e);
        }
        shm_.readOnly = False;
        image_->data = shm_.shmaddr;
        if (!XShmAttach(d, &shm_)) {
            shmctl(shm_.shmid, IPC_RMID, nullptr);
            return fail("No desktop bitmap");
        }
        XSync(d, False);
        attached_ = true;
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        return {};
    }

    CaptureMode mode() const override { return CaptureMode::XShm; }

    Result<DisplayGeometry> geometry() override { return geometry_of(display_.get()); }

    Result<GrabResult> grab() override {
        Display* d = display_.get();
        if (!XShmGetImage(d, DefaultRootWindow(d), image_, 0, 0, AllPlanes)) return fail("Desktop unavailable");
        if (has_fixes_) paint_pointer(d, reinterpret_cast<std::uint8_t*>(image_->data), width_, height_);
        return GrabResult::Frame;
    }

    const std::uint8_t* pixels() const override { return reinterpret_cast<const std::uint8_t*>(image_->data); }

private:
    DisplayPtr display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
    bool has_fixes_ = false;
    std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace

Result<DisplayGeometry> read_display_geometry() {
    auto d = TX_TRY(open_display());
    return geometry_of(d.get());
}

void declare_dpi_awareness() {}

Result<std::unique_ptr<DesktopCapture>> open_desktop_capture(std::uint32_t width, std::uint32_t height) {
    auto capture = std::make_unique<XShmCapture>();
    TX_TRY(capture->init(width, height));
    return std::unique_ptr<DesktopCapture>(std::move(capture));
}

}  // namespace tarnvex
