// The tray window: notification icon, privacy banner, timer and menu, all on the calling thread.
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "host/src/locks.h"
#include "host/src/native/tray.h"
#include "host/src/native/tray_window_win.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/wide.h"
#include "resources/resource_ids.h"

namespace tarnvex {

namespace {

// Also serves as the window's title and as the button's text until a first banner replaces it.
constexpr wchar_t kClassName[] = L"Quenmark Helper";
// Private messages start at WM_APP, clear of the system's own. The tests post both of these by
// number, so a new value must be changed there too.
constexpr UINT kNotifyMessage = WM_APP + 1;
constexpr UINT kRefreshMessage = WM_APP + 2;
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kIconId = 1;
constexpr int kBannerWidth = 410;
constexpr int kBannerHeight = 38;

// The shell tells the versions of this structure apart by cbSize, so a build that picks a shorter
// layout has to fail here. The figure is for 64-bit Windows.
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full notify-icon structure");

// Written by run_tray before the window exists; read by the window procedure and other threads.
bool slot_video = false;
bool slot_status_only = false;
UINT slot_taskbar_created = 0;
std::atomic<bool> slot_receiving{false};
// Null while there is no tray to post to; the tests also poll it to learn that the tray is up.
std::atomic<HWND> slot_tray_window{nullptr};

TrayMode current_mode() { return tray_mode(slot_video, slot_status_only); }

void post_quit(int code) { PostQuitMessage(code); }

// Blocks until the user closes the box. The box runs its own message loop, so timer and refresh
// messages still reach tray_wnd_proc meanwhile.
void message_box(HWND owner, const std::string& text, const wchar_t* caption) {
    std::wstring wtext = widen(text);
    MessageBoxW(owner, wtext.c_str(), caption, MB_OK | MB_ICONERROR);
}

// The PNG picture from the program's resources as a small icon; null when it cannot be made.
HICON icon_from_png(int resource) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(resource), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (!found) return nullptr;
    // The resource's memory belongs to the module and needs no release; only the icon made from it
    // must be destroyed, by the caller.
    HGLOBAL loaded = LoadResource(module, found);
    DWORD size = SizeofResource(module, found);
    auto* bytes = loaded ? static_cast<BYTE*>(LockResource(loaded)) : nullptr;
    if (!bytes || size == 0) return nullptr;
    return CreateIconFromResourceEx(bytes, size, TRUE, 0x30000, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
}

// Brings icon, tooltip and banner up to date together. The result says only whether the shell
// accepted the icon, which lets the caller try again with add set.
bool update_tray_icon(HWND window, bool add) {
    // The state is read here and not carried in the message, so several queued refreshes all end
    // in the current look.
    const TrayLook look = tray_look(slot_status_only, activity_status(), slot_receiving.load());

    HICON made = icon_from_png(look.active ? TX_IDR_TRAY_ACTIVE : TX_IDR_TRAY_IDLE);
    // The fallback is a shared system icon that must not be destroyed, so the icon made here is
    // kept apart in `made`.
    HICON icon = made ? made : LoadIconW(nullptr, look.active ? IDI_WARNING : IDI_INFORMATION);

    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kNotifyMessage;
    data.hIcon = icon;
    std::wstring tip = widen(look.tooltip);
    // szTip holds 128 units, so the text is cut to 127 to leave room for the terminating NUL.
    tip.resize(std::min<std::size_t>(tip.size(), std::size(data.szTip) - 1));
    std::copy(tip.begin(), tip.end(), data.szTip);
    data.szTip[tip.size()] = L'\0';

    if (look.banner) {
        std::wstring text = widen(look.banner_text);
        // The text is set before the window is shown, so an old activity does not flash up.
        SetWindowTextW(GetDlgItem(window, kTrayBannerButton), text.c_str());
        // Shows the banner without taking the keyboard focus from the program in use.
        ShowWindow(window, SW_SHOWNOACTIVATE);
    } else {
        ShowWindow(window, SW_HIDE);
    }

    BOOL ok = Shell_NotifyIconW(add ? NIM_ADD : NIM_MODIFY, &data);
    // The shell keeps its own copy of the icon, so this one can go; without this each refresh
    // would leak a handle.
    if (made) DestroyIcon(made);
    return ok != FALSE;
}

// result is written only on failure, so the caller must pass in a Status that already stands for
// success.
void start_detached(const std::string& program, std::vector<std::string> args, bool no_window, Status* result) {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.in = Stdio::Null;
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    o.no_window = no_window;
    auto started = spawn_process(o);  // the child is not waited for; its handles close here
    if (!started) *result = std::unexpected(started.error());
}

void carry_out(HWND window, unsigned id) {
    const TrayMode mode = current_mode();
    switch (id) {
        case kTrayInput:
        case kTrayCopy:
        case kTrayPaste:
        case kTrayFiles:
        case kTrayStartup:
        case kTrayMetrics:
            if (auto done = apply_tray_toggle(id, mode); !done) message_box(window, done.error().message, L"Quenmark Helper");
            return;
        case kTrayQuit:
            post_quit(0);
            return;
        case kTrayOpenPanel: {
            // Opening the panel reports nothing when it fails.
            auto panel = sibling_program("QuenmarkPanel");
            Status ignored;
            if (panel) start_detached(*panel, {}, false, &ignored);
            return;
        }
        case kTrayNearbyCode:
        case kTrayNearbySaved:
        case kTrayNearbyForget:
        case kTrayNearbyAllow: {
            // The menu offers these items only with video; the check keeps the same rule for any
            // other id passed in.
            if (mode != TrayMode::Video) return;
            Status started;
            auto self = own_executable_path();
            if (!self)
                started = std::unexpected(self.error());
            else
                start_detached(*self, nearby_window_args(id), true, &started);
            if (!started) message_box(window, started.error().message, L"Quenmark Nearby");
            return;
        }
        // A menu closed without a choice gives id 0 and ends here.
        default:
            return;
    }
}

void show_tray_menu(HWND window) {
    const TrayReadings readings = read_tray_state();
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (const TrayMenuItem& item : tray_menu_items(current_mode(), readings)) {
        if (item.separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        UINT flags = MF_STRING;
        if (item.greyed) flags |= MF_GRAYED;
        if (item.checked) flags |= MF_CHECKED;
        std::wstring text = widen(item.text);
        AppendMenuW(menu, flags, item.id, text.c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // A popup menu of a notification icon closes on a click elsewhere only if its window is in the
    // foreground.
    SetForegroundWindow(window);
    // TPM_RETURNCMD hands back the chosen id directly, so menu choices do not arrive as
    // WM_COMMAND, which is left to the banner button.
    UINT id = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    DestroyMenu(menu);
    // An empty message after the menu forces a task switch to the window, without which the next
    // menu may close at once.
    PostMessageW(window, WM_NULL, 0, 0);
    carry_out(window, id);
}

// The ways out here all post a quit message instead of tearing anything down, so the cleanup after
// the loop in run_tray runs for each of them.
LRESULT CALLBACK tray_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_TIMER) {
        if (slot_status_only) {
            auto agent = agent_running();
            // A failed probe ends the monitor just as a running agent does.
            if (!agent || *agent) {
                post_quit(0);
                return 0;
            }
        } else if (stop_requested()) {
            post_quit(0);
            return 0;
        }
        bool now = receiving_files();
        // exchange stores the new value and returns the old one, so a transfer causes one refresh
        // when it starts and one when it ends, not one for every tick.
        if (slot_receiving.exchange(now) != now) {
            if (HWND tray = slot_tray_window.load()) PostMessageW(tray, kRefreshMessage, 0, 0);
        }
        return 0;
    }
    // Until the message is registered its number is 0, which is also WM_NULL; without the check
    // for 0, that would count as a new taskbar.
    if (message == kRefreshMessage || (slot_taskbar_created != 0 && message == slot_taskbar_created)) {
        // A new taskbar has lost the icon, so it is added at once. A refresh first modifies it and
        // adds it only if that fails; when adding fails too, the tray quits, as there is no icon
        // left to open the menu from.
        if (!update_tray_icon(window, message != kRefreshMessage) && !update_tray_icon(window, true)) post_quit(1);
        return 0;
    }
    if (message == kNotifyMessage) {
        if (lparam == WM_LBUTTONUP || lparam == WM_RBUTTONUP) {
            show_tray_menu(window);
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }
    // A click has notification code 0 in the high word, so wparam is exactly the control id, 11;
    // other notifications of the button do not match.
    if (message == WM_COMMAND && wparam == kTrayBannerButton) {
        post_quit(0);
        return 0;
    }
    if (message == WM_DESTROY) {
        post_quit(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}


}  // namespace

void post_tray_refresh() {
    // Only queues a message, so the calling thread does not wait and the drawing stays on the
    // tray's thread.
    if (HWND tray = slot_tray_window.load()) PostMessageW(tray, kRefreshMessage, 0, 0);
}

HWND tray_window() { return slot_tray_window.load(); }

Status run_tray(bool video, bool status_only) {
    slot_video = video && !status_only;
    slot_status_only = status_only;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = tray_wnd_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    if (!RegisterClassW(&wc)) return fail(last_os_error());
    // Guards run in reverse order of declaration: the window goes first, then its class, which
    // cannot be unregistered while a window uses it.
    struct ClassGuard {
        HINSTANCE instance;
        ~ClassGuard() { UnregisterClassW(kClassName, instance); }
    } class_guard{instance};

    // Centred on the main screen: at a width of 1920 the left edge is (1920 - 410) / 2 = 755.
    const int x = (GetSystemMetrics(SM_CXSCREEN) - kBannerWidth) / 2;
    // Created without WS_VISIBLE, so it stays hidden until update_tray_icon finds an activity to
    // show.
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClassName, kClassName,
                                  WS_POPUP, x, 8, kBannerWidth, kBannerHeight, nullptr, nullptr, instance, nullptr);
    if (!window) return fail(last_os_error());
    struct WindowGuard {
        HWND window;
        ~WindowGuard() {
            if (window) DestroyWindow(window);
        }
    } window_guard{window};

    // For a child window the menu argument carries the control id, which comes back in WM_COMMAND.
    // The button fills the whole banner.
    HWND button = CreateWindowExW(0, L"BUTTON", kClassName, WS_CHILD | WS_VISIBLE, 0, 0, kBannerWidth, kBannerHeight,
                                  window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTrayBannerButton)), instance,
                                  nullptr);
    if (!button) return fail(last_os_error());

    slot_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    if (!SetTimer(window, kTimerId, static_cast<UINT>(kTrayTimerPeriod.count()), nullptr)) return fail(last_os_error());

    // The order matters: the first tick needs a real value to compare with, and the window must be
    // published before the hook that posts to it. unpublish goes the other way round.
    slot_receiving.store(receiving_files());
    slot_tray_window.store(window);
    set_refresh_hook(&post_tray_refresh);
    auto unpublish = [&] {
        set_refresh_hook(nullptr);
        slot_tray_window.store(nullptr);
    };

    if (!update_tray_icon(window, true)) {
        KillTimer(window, kTimerId);
        unpublish();
        return fail("could not create tray icon");
    }

    MSG msg;
    // GetMessageW gives 0 for a quit message and -1 for an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    KillTimer(window, kTimerId);
    unpublish();
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    // The icon is found by window and id, so it is removed here, before the guard destroys the
    // window.
    Shell_NotifyIconW(NIM_DELETE, &data);
    return {};
}

}  // namespace tarnvex
