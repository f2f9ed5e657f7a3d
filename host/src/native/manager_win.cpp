// The manager window (dialog 100): agent status, encoder summary, permissions and the mode buttons.
#include <windows.h>

#include <string>
#include <thread>

#include "common/helpers.h"
#include "host/src/encoder_probe.h"
#include "host/src/manager.h"
#include "platform/env.h"
#include "platform/wide.h"
#include "resources/resource_ids.h"

namespace tarnvex {

namespace {

constexpr UINT_PTR kRefreshTimer = 1;

void set_text(HWND dialog, int id, const std::string& text) {
    SetDlgItemTextW(dialog, id, widen(text).c_str());
}

// Reads the facts anew on each call and keeps nothing between calls, so the three texts and the
// state of the mode buttons come from one snapshot.
void refresh_manager(HWND dialog) {
    ManagerView view = manager_view(read_manager_facts());
    set_text(dialog, kManagerStatus, view.status);
    set_text(dialog, kManagerEncoders, view.encoders);
    set_text(dialog, kManagerPermissions, view.permissions);
    for (int id : {kManagerClipboardOnly, kManagerStartVideo, kManagerStatusIcon})
        EnableWindow(GetDlgItem(dialog, id), view.mode_buttons ? TRUE : FALSE);
}

void message(HWND owner, const std::string& text, UINT icon) {
    MessageBoxW(owner, widen(text).c_str(), L"Quenmark Helper", MB_OK | icon);
}

void mode_start(HWND dialog, int button) {
    if (button == kManagerStartVideo) {
        // No is the default button, so pressing Enter at once starts nothing. A result other than
        // Yes, a failed message box included, also returns without starting the mode.
        int answer = MessageBoxW(dialog, widen(kVideoWarning).c_str(), L"Quenmark Helper",
                                 MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
        if (answer != IDYES) return;
    }
    // The lambda gives TX_TRY a function returning Status to leave early from, as mode_start
    // itself returns void; both failure paths then end in one message.
    Status started = [&]() -> Status {
        auto program = TX_TRY(own_executable_path());
        // The result of mode_argument is dereferenced unchecked, so button must be an id it knows;
        // the dialog procedure passes just the three mode ids.
        return start_mode(program, *mode_argument(button));
    }();
    if (!started) {
        message(dialog, started.error().message, MB_ICONERROR);
        return;
    }
    refresh_manager(dialog);
}

void pair_nearby() {
    Status started = [&]() -> Status {
        auto program = TX_TRY(own_executable_path());
        return start_nearby_window(program);
    }();
    if (!started) show_error(started.error().message);
}

INT_PTR CALLBACK manager_dialog_proc(HWND dialog, UINT msg, WPARAM wparam, LPARAM) {
    switch (msg) {
        case WM_INITDIALOG: {
            HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(TX_IDI_PROGRAM));
            if (icon) SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
            set_text(dialog, kManagerTitle, "Quenmark Helper    v" + std::string(kReleaseVersionText));
            refresh_manager(dialog);
            // With no callback given, the timer arrives as WM_TIMER in the dialog procedure; it
            // ends with the window.
            SetTimer(dialog, kRefreshTimer, static_cast<UINT>(kManagerRefreshInterval.count()), nullptr);
            return TRUE;
        }
        case WM_TIMER: refresh_manager(dialog); return TRUE;
        case WM_CLOSE: EndDialog(dialog, 0); return TRUE;
        case WM_COMMAND:
            // Comparing the whole wparam also demands a zero high word, which is what a button
            // click (BN_CLICKED) or the Esc key sends.
            if (wparam == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            if (wparam == kManagerPairNearby) {
                pair_nearby();
                return TRUE;
            }
            if (wparam == kManagerClipboardOnly || wparam == kManagerStartVideo || wparam == kManagerStatusIcon) {
                mode_start(dialog, static_cast<int>(wparam));
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}

}  // namespace

Status run_manager() {
    // The probe takes seconds; the window shows "Checking video encoders..." until it is done.
    try {
        std::thread([] {
            // An exception leaving a thread function would terminate the process, so a probe that
            // throws ends quietly here.
            try {
                store_encoder_text(probe_encoders());
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        FatalAppExitW(0, L"Could not start the encoder probe");
    }
    INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(TX_IDD_MANAGER), nullptr,
                                     manager_dialog_proc, 0);
    // -1 means the dialog could not be created; the OS error is read before another call can
    // replace it. Closing the window gives 0 and counts as success.
    if (result == -1) return fail(last_os_error());
    return {};
}

}  // namespace tarnvex
