// The Windows window: Win32 with Direct3D 11 (a hardware device, else WARP).
#include <d3d11.h>
#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "panel/src/ui/screen.h"
#include "panel/src/ui/window.h"
#include "platform/env.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace tarnvex::panel {

namespace {

// Owns one COM reference for each non-null pointer. Members start out null and release() tests
// them, so it also cleans up after a create() that stopped halfway.
struct Device {
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    IDXGISwapChain* swap = nullptr;
    ID3D11RenderTargetView* target = nullptr;

    bool create(HWND hwnd) {
        // Width and height stay zero, which makes DXGI take them from the window's client area.
        DXGI_SWAP_CHAIN_DESC sd{};
        sd.BufferCount = 2;
        sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        sd.OutputWindow = hwnd;
        sd.SampleDesc.Count = 1;
        sd.Windowed = TRUE;
        sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
        D3D_FEATURE_LEVEL got;
        HRESULT hr = D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2,
                                                   D3D11_SDK_VERSION, &sd, &swap, &device, &got, &context);
        if (FAILED(hr)) {
            // WARP renders on the CPU, so the panel can still open on a machine without a usable
            // graphics device.
            hr = D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 2,
                                               D3D11_SDK_VERSION, &sd, &swap, &device, &got, &context);
        }
        if (FAILED(hr)) return false;
        return create_target();
    }
    bool create_target() {
        ID3D11Texture2D* back = nullptr;
        if (FAILED(swap->GetBuffer(0, IID_PPV_ARGS(&back)))) return false;
        HRESULT hr = device->CreateRenderTargetView(back, nullptr, &target);
        // The view holds its own reference to the back buffer, so the one from GetBuffer is given
        // up whether or not the view was created.
        back->Release();
        return SUCCEEDED(hr);
    }
    void release_target() {
        if (target) target->Release();
        target = nullptr;
    }
    void release() {
        release_target();
        if (swap) swap->Release();
        if (context) context->Release();
        if (device) device->Release();
        swap = nullptr, context = nullptr, device = nullptr;
    }
};

Device g_device;
// Size waiting to be applied, with 0 meaning none. window_proc writes it and the main loop
// consumes it on the same thread, so no lock is needed.
UINT g_resize_w = 0, g_resize_h = 0;

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // ImGui sees each message first; a non-zero result means it has dealt with the message and the
    // cases below are skipped.
    if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, wp, lp)) return 1;
    switch (msg) {
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lp);
            // Tracking sizes cover the whole window, frame included.
            info->ptMinTrackSize.x = 560;
            info->ptMinTrackSize.y = 420;
            return 0;
        }
        case WM_SIZE:
            // Minimising reports an empty client area, which is no size for a swap chain, so the
            // buffers keep their previous one.
            if (wp != SIZE_MINIMIZED) {
                g_resize_w = LOWORD(lp);
                g_resize_h = HIWORD(lp);
            }
            return 0;
        case WM_SYSCOMMAND:
            // Windows uses the low four bits of wParam internally, so they are masked off.
            // Swallowing SC_KEYMENU stops Alt from opening the window menu, whose modal loop would
            // hold up drawing.
            if ((wp & 0xfff0) == SC_KEYMENU) return 0;
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Lists the preferred font before its fallback; load_fonts takes the first one that opens.
std::vector<std::string> fonts_of(const char* regular, const char* fallback) {
    std::string root = get_env("SystemRoot").value_or("C:\\Windows");
    return {join_path(join_path(root, "Fonts"), regular), join_path(join_path(root, "Fonts"), fallback)};
}

}  // namespace

WindowRun run_main_window(Executor& executor, PanelEnv env) {
    WindowRun run;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_CLASSDC;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.lpszClassName = L"QuenmarkPanelWindow";
    RegisterClassExW(&wc);

    RECT rect{0, 0, 638, 595};
    // Grows the rectangle so that the client area, not the outer window, is 638 × 595. Its left
    // and top turn negative, so the size has to be a difference: left -8 and right 646 would give
    // 654.
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    int w = rect.right - rect.left, h = rect.bottom - rect.top;
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Centres within the work area, which leaves out the taskbar. A window larger than that area
    // is pinned to its top left corner.
    int x = work.left + std::max(0L, (work.right - work.left - w) / 2);
    int y = work.top + std::max(0L, (work.bottom - work.top - h) / 2);
    HWND hwnd = CreateWindowW(wc.lpszClassName, L"Quenmark Helper", WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr,
                              nullptr, instance, nullptr);
    // Device creation is skipped if there is no window. The cleanup serves both failures, since
    // release() accepts a device that was never created.
    if (!hwnd || !g_device.create(hwnd)) {
        g_device.release();
        if (hwnd) DestroyWindow(hwnd);
        UnregisterClassW(wc.lpszClassName, instance);
        run.failed_to_open = true;
        return run;
    }
    ShowWindow(hwnd, SW_SHOWDEFAULT);
    UpdateWindow(hwnd);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplWin32_Init(hwnd);
    ImGui_ImplDX11_Init(g_device.device, g_device.context);
    ScreenFonts fonts = load_fonts(fonts_of("segoeui.ttf", "tahoma.ttf"), fonts_of("segoeuib.ttf", "tahomabd.ttf"), 15.0f);

    bool quit = false;
    DWORD ui_thread = GetCurrentThreadId();
    // An empty message sent to this thread's queue is enough to end the wait in the loop below;
    // the posted work itself is picked up by run_ready.
    executor.set_waker([ui_thread] { PostThreadMessageW(ui_thread, WM_NULL, 0, 0); });
    env.redraw = [hwnd] { PostMessageW(hwnd, WM_NULL, 0, 0); };
    env.quit = [&quit] { quit = true; };
    {
        auto panel = Panel::create(executor, std::move(env));
        while (!quit) {
            DWORD timeout = 250;
            if (auto next = executor.next_timer()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Executor::Clock::now()).count();
                // Clamped while still signed: an overdue timer at -5 ms cast straight to DWORD
                // would become a wait of about 49 days. A timer 40 ms away gives 40, one 900 ms
                // away gives 250.
                timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, timeout));
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout, QS_ALLINPUT);
            MSG msg;
            // The queue is emptied on each pass because the wait above wakes for newly arrived
            // messages, not for ones it has already reported.
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
                if (msg.message == WM_QUIT) quit = true;
            }
            // WM_QUIT follows the window's destruction, so there is nothing left to draw into.
            if (quit) break;
            executor.run_ready();
            // Applied once the messages are drained, so several size changes in one batch cost a
            // single resize to the last of them. The view must go first, as ResizeBuffers fails
            // while the back buffer is still referenced. Count 0 and DXGI_FORMAT_UNKNOWN keep the
            // existing buffer count and format.
            if (g_resize_w != 0 && g_resize_h != 0) {
                g_device.release_target();
                g_device.swap->ResizeBuffers(0, g_resize_w, g_resize_h, DXGI_FORMAT_UNKNOWN, 0);
                g_resize_w = g_resize_h = 0;
                g_device.create_target();
            }
            ImGui_ImplDX11_NewFrame();
            ImGui_ImplWin32_NewFrame();
            ImGui::NewFrame();
            render(*panel, fonts);
            ImGui::Render();
            const float clear[4] = {0xF3 / 255.0f, 0xF7 / 255.0f, 0xF5 / 255.0f, 1.0f};
            // Bound again for each frame, because a resize replaces the view.
            g_device.context->OMSetRenderTargets(1, &g_device.target, nullptr);
            g_device.context->ClearRenderTargetView(g_device.target, clear);
            ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
            // Sync interval 1 waits for the display's refresh, which paces the loop while messages
            // keep arriving.
            g_device.swap->Present(1, 0);
        }
    }
    executor.set_waker(nullptr);
    // The ImGui backends use the device and the window, so they shut down before either is
    // released.
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
    ImGui::DestroyContext();
    g_device.release();
    // If the user closed the window it is already destroyed; after env.quit it still exists and is
    // destroyed here.
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    UnregisterClassW(wc.lpszClassName, instance);
    return run;
}

}  // namespace tarnvex::panel
