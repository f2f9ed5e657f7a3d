// Desktop capture behind one interface: DXGI duplication with a GDI fallback on Windows, XShm of
// the X screen on Linux. Each picture is top-down B,G,R,A with the pointer painted in. The
// capture loop here paces frames and repeats a still picture; it is shared by the encoder worker
// feed (NV12 into a pipe) and the in-process encoder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

struct DisplayGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t count = 0;  // active displays
};

struct CaptureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const CaptureSize&) const = default;
};

inline constexpr std::string_view kExpectedOneDisplay = "Expected one active display of even dimensions";

// The current screen size and display count (platform part).
Result<DisplayGeometry> read_display_geometry();
// Exactly one display, both sides even and within 2..8192.
bool usable_geometry(const DisplayGeometry& g);
// The usable size of the display, or "Expected one active display of even dimensions".
Result<CaptureSize> check_display();
Result<CaptureSize> check_display(const DisplayGeometry& g);

// Physical pixels everywhere: screen metrics, the pointer and the duplication agree. Called once
// at process start; nothing to do on Linux.
void declare_dpi_awareness();

enum class CaptureMode { Duplication, Gdi, XShm };
enum class GrabResult { Frame, NoNewFrame };

class DesktopCapture {
public:
    virtual ~DesktopCapture() = default;
    virtual CaptureMode mode() const = 0;
    // The display as this capture sees it now (checked before every frame).
    virtual Result<DisplayGeometry> geometry() = 0;
    // Takes the next picture into pixels(), pointer included. Only a capture that reports
    // changes (duplication) answers NoNewFrame.
    virtual Result<GrabResult> grab() = 0;
    // width × height × 4 bytes, rows of exactly width × 4 bytes.
    virtual const std::uint8_t* pixels() const = 0;
};

// Sets up capture of the whole display at the given size: duplication when the machine offers
// it, else the GDI copy (Windows); the XShm copy of the root window (Linux).
Result<std::unique_ptr<DesktopCapture>> open_desktop_capture(std::uint32_t width, std::uint32_t height);

// 1 / rate seconds, rounded to the nearest nanosecond.
std::chrono::nanoseconds frame_interval(std::uint32_t rate);

struct CaptureTiming {
    std::chrono::nanoseconds interval{41'666'667};
    // A still picture is sent again after this long without a write.
    std::chrono::nanoseconds repeat_after = std::chrono::milliseconds(500);
    // A capture that reports changes must deliver its first frame within this time.
    std::chrono::nanoseconds first_frame_limit = std::chrono::seconds(4);
};

// Where the loop's frames go.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual Status frame(const std::uint8_t* bgra) = 0;
    // The previous frame again (only after at least one frame).
    virtual Status repeat() = 0;
};

// Captures until an error ends it; it has no successful end.
Error run_capture_loop(DesktopCapture& capture, CaptureSize size, const CaptureTiming& timing, FrameSink& sink);

// The worker feed: captured pictures as NV12 frames into the worker's input pipe at the given
// rate. Returns the error that ended it; the pipe is closed on return, which ends the worker.
Error capture_to_worker(FileHandle pipe, std::uint32_t width, std::uint32_t height, std::uint32_t rate);

}  // namespace tarnvex
