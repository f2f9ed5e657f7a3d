// Windows capture: DXGI desktop duplication on a Direct3D 11 hardware device, with a GDI copy of
// the screen when duplication is not offered. Both land in one DIB section, so the pointer is
// drawn the same way.
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <cstring>
#include <optional>

#include "host/src/native/capture.h"

namespace tarnvex {

using Microsoft::WRL::ComPtr;

namespace {

Error hresult_error(HRESULT hr) { return os_error(static_cast<std::uint32_t>(hr)); }

// The screen context, a memory context compatible with it, the DIB section selected into it and
// the object the memory context held before.
struct GdiCapture {
    HDC screen = nullptr;
    HDC memory = nullptr;
    HBITMAP section = nullptr;
    HGDIOBJ previous = nullptr;
    std::uint8_t* bits = nullptr;

    GdiCapture() = default;
    GdiCapture(const GdiCapture&) = delete;
    GdiCapture& operator=(const GdiCapture&) = delete;
    ~GdiCapture() { drop_gdi_capture(); }

    void drop_gdi_capture() {
        if (memory && previous) SelectObject(memory, previous);
        if (section) DeleteObject(section);
        if (memory) DeleteDC(memory);
        if (screen) ReleaseDC(nullptr, screen);
        previous = nullptr;
        section = nullptr;
        memory = nullptr;
        screen = nullptr;
        bits = nullptr;
    }

    Status make(std::uint32_t width, std::uint32_t height) {
        screen = GetDC(nullptr);
        if (!screen) return fail("Desktop unavailable");
        memory = CreateCompatibleDC(screen);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = static_cast<LONG>(width);
        info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* data = nullptr;
        section = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &data, nullptr, 0);
        if (!memory || !section || !data) return fail("No desktop bitmap");
        bits = static_cast<std::uint8_t*>(data);
        previous = SelectObject(memory, section);
        if (!previous || previous == HGDI_ERROR) {
            previous = nullptr;
            return fail("Could not select bitmap");
        }
        return {};
    }
};

}  // namespace

// The duplication of output 0 and what its frames are copied through.
struct DesktopDuplication {
    ComPtr<IDXGIOutputDuplication> duplication;
    ComPtr<ID3D11DeviceContext> context;
    ComPtr<ID3D11Texture2D> staging;
    std::uint32_t row_bytes = 0;
    std::uint32_t height = 0;
    bool pointer_visible = false;
};

enum class DxgiFrame { PointerVisible, PointerHidden, NoNewFrame };

// A duplication, or none when GDI is to be used.
Result<std::optional<DesktopDuplication>> create_d3d_device(std::uint32_t width, std::uint32_t height) {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context);
    if (FAILED(hr)) return std::nullopt;
    if (!device) return fail("No D3D device");
    if (!context) return fail("No D3D context");
    ComPtr<IDXGIDevice> dxgi_device;
    hr = device.As(&dxgi_device);
    if (FAILED(hr)) return fail(hresult_error(hr));
    ComPtr<IDXGIAdapter> adapter;
    hr = dxgi_device->GetAdapter(&adapter);
    if (FAILED(hr)) return fail(hresult_error(hr));
    ComPtr<IDXGIOutput> output;
    if (FAILED(adapter->EnumOutputs(0, &output))) return std::nullopt;
    ComPtr<IDXGIOutput1> output1;
    if (FAILED(output.As(&output1))) return std::nullopt;
    DesktopDuplication dup;
    hr = output1->DuplicateOutput(device.Get(), &dup.duplication);
    if (hr == E_ACCESSDENIED) return fail(hresult_error(hr));
    if (FAILED(hr) || !dup.duplication) return std::nullopt;
    DXGI_OUTDUPL_DESC desc{};
    dup.duplication->GetDesc(&desc);
    if (desc.ModeDesc.Width != width || desc.ModeDesc.Height != height ||
        desc.Rotation != DXGI_MODE_ROTATION_IDENTITY || desc.ModeDesc.Format != DXGI_FORMAT_B8G8R8A8_UNORM)
        return std::nullopt;
    D3D11_TEXTURE2D_DESC td{};
    td.Width = width;
    td.Height = height;
    td.MipLevels = 1;
    td.ArraySize = 1;
    td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    td.SampleDesc.Count = 1;
    td.SampleDesc.Quality = 0;
    td.Usage = D3D11_USAGE_STAGING;
    td.BindFlags = 0;
    td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    td.MiscFlags = 0;
    hr = device->CreateTexture2D(&td, nullptr, &dup.staging);
    if (FAILED(hr)) return fail(hresult_error(hr));
    if (!dup.staging) return fail("No staging texture");
    dup.context = std::move(context);
    dup.row_bytes = width * 4;
    dup.height = height;
    dup.pointer_visible = false;
    // The device itself is released here; the context and duplication keep what they need.
    return std::optional<DesktopDuplication>(std::move(dup));
}

Result<DxgiFrame> capture_dxgi_frame(DesktopDuplication& dup, std::uint8_t* picture, std::size_t picture_size) {
    if (picture_size != std::size_t{dup.height} * dup.row_bytes) return fail("Wrong desktop buffer");
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    HRESULT hr = dup.duplication->AcquireNextFrame(250, &info, &resource);
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return DxgiFrame::NoNewFrame;
    if (FAILED(hr)) return fail(hresult_error(hr));
    std::optional<Error> failure;
    if (!resource) {
        failure = make_error("Missing desktop texture");
    } else {
        ComPtr<ID3D11Texture2D> texture;
        hr = resource.As(&texture);
        if (FAILED(hr))
            failure = hresult_error(hr);
        else
            dup.context->CopyResource(dup.staging.Get(), texture.Get());
    }
    resource.Reset();
    hr = dup.duplication->ReleaseFrame();
    if (FAILED(hr)) return fail(hresult_error(hr));
    if (failure) return fail(std::move(*failure));
    if (info.LastMouseUpdateTime.QuadPart != 0) dup.pointer_visible = info.PointerPosition.Visible != FALSE;
    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = dup.context->Map(dup.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return fail(hresult_error(hr));
    if (!mapped.pData || mapped.RowPitch < dup.row_bytes) {
        dup.context->Unmap(dup.staging.Get(), 0);
        return fail("Invalid mapped desktop");
    }
    const auto* src = static_cast<const std::uint8_t*>(mapped.pData);
    for (std::uint32_t y = 0; y < dup.height; ++y)
        std::memcpy(picture + std::size_t{y} * dup.row_bytes, src + std::size_t{y} * mapped.RowPitch, dup.row_bytes);
    dup.context->Unmap(dup.staging.Get(), 0);
    return dup.pointer_visible ? DxgiFrame::PointerVisible : DxgiFrame::PointerHidden;
}

namespace {

void draw_pointer(HDC memory) {
    CURSORINFO ci{};
    ci.cbSize = sizeof(ci);
    if (!GetCursorInfo(&ci) || ci.flags != CURSOR_SHOWING) return;
    ICONINFO ii{};
    if (!GetIconInfo(ci.hCursor, &ii)) return;
    DrawIconEx(memory, ci.ptScreenPos.x - static_cast<int>(ii.xHotspot), ci.ptScreenPos.y - static_cast<int>(ii.yHotspot),
               ci.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
    if (ii.hbmMask) DeleteObject(ii.hbmMask);
    if (ii.hbmColor) DeleteObject(ii.hbmColor);
}

DisplayGeometry system_geometry() {
    DisplayGeometry g;
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN), n = GetSystemMetrics(SM_CMONITORS);
    g.width = w > 0 ? static_cast<std::uint32_t>(w) : 0;
    g.height = h > 0 ? static_cast<std::uint32_t>(h) : 0;
    g.count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    return g;
}

// Holds the GDI objects always and the duplication when the machine offers it; the choice is
// made once at set-up and never changes during a capture.
class WindowsCapture final : public DesktopCapture {
public:
    Status init(std::uint32_t width, std::uint32_t height) {
        width_ = width;
        height_ = height;
        duplication_ = TX_TRY(create_d3d_device(width, height));
        TX_TRY(gdi_.make(width, height));
        return {};
    }

    CaptureMode mode() const override { return duplication_ ? CaptureMode::Duplication : CaptureMode::Gdi; }

    Result<DisplayGeometry> geometry() override { return system_geometry(); }

    Result<GrabResult> grab() override {
        bool pointer = true;
        if (duplication_) {
            auto frame = TX_TRY(capture_dxgi_frame(*duplication_, gdi_.bits, std::size_t{width_} * height_ * 4));
            if (frame == DxgiFrame::NoNewFrame) return GrabResult::NoNewFrame;
            pointer = frame == DxgiFrame::PointerVisible;
        } else if (!BitBlt(gdi_.memory, 0, 0, static_cast<int>(width_), static_cast<int>(height_), gdi_.screen, 0, 0,
                           SRCCOPY | CAPTUREBLT)) {
            return fail("Desktop unavailable");
        }
        if (pointer) draw_pointer(gdi_.memory);
        if (!GdiFlush()) return fail("Could not refresh desktop");
        return GrabResult::Frame;
    }

    const std::uint8_t* pixels() const override { return gdi_.bits; }

private:
    // Declared first so that the GDI objects go before it, in the order of the capture loop.
    std::optional<DesktopDuplication> duplication_;
    GdiCapture gdi_;
    std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace

Result<DisplayGeometry> read_display_geometry() { return system_geometry(); }

void declare_dpi_awareness() {
    using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    auto set_context =
        user32 ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
               : nullptr;
    if (set_context && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    SetProcessDPIAware();
}

Result<std::unique_ptr<DesktopCapture>> open_desktop_capture(std::uint32_t width, std::uint32_t height) {
    auto capture = std::make_unique<WindowsCapture>();
    TX_TRY(capture->init(width, height));
    return std::unique_ptr<DesktopCapture>(std::move(capture));
}

}  // namespace tarnvex
