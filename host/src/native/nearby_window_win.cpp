// The Nearby windows: questions, the invitation window (dialog 110) and the connect window (120).
#include <windows.h>

#include <commdlg.h>

#include <algorithm>
#include <string>

#include "host/src/invitation_runtime.h"
#include "host/src/nearby_window.h"
#include "platform/wide.h"
#include "resources/resource_ids.h"

namespace tarnvex {

// Only an explicit Yes counts as consent: No is the default button, and a message box that fails
// returns 0, which also reads as a refusal.
bool confirm_nearby(void* owner, std::string_view text) {
    std::wstring wtext = widen(text);
    int answer = MessageBoxW(static_cast<HWND>(owner), wtext.c_str(), L"Quenmark Nearby",
                             MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    return answer == IDYES;
}

bool nearby_windows_available() { return true; }

namespace {

constexpr UINT_PTR kTickTimer = 1;

// An absent text leaves the control as it is, while an empty string clears it, so an update needs
// to carry only the lines that change.
void set_line(HWND dialog, int id, const std::optional<std::string>& text) {
    if (text) SetDlgItemTextW(dialog, id, widen(*text).c_str());
}

void apply(HWND dialog, const InvitationLines& lines) {
    set_line(dialog, 201, lines.status);
    set_line(dialog, 202, lines.code);
    set_line(dialog, 203, lines.advice);
    set_line(dialog, 204, lines.network);
    set_line(dialog, IDCANCEL, lines.button);
}

// Lives on the stack of show_invitation_window, which is enough because the modal call returns
// only after the dialog is gone.
struct InvitationParams {
    InvitationRuntime* runtime;
    bool connect_road;
};

void restart_timer(HWND dialog) { SetTimer(dialog, kTickTimer, static_cast<UINT>(kInvitationTick.count()), nullptr); }

// A tick without an update keeps the current texts and tries again after the next interval. A
// closed update shows its last lines and leaves the timer off, so the window stays readable until
// the user dismisses it.
void invitation_tick(HWND dialog) {
    // No tick starts while this one runs, message boxes included.
    KillTimer(dialog, kTickTimer);
    auto* runtime = reinterpret_cast<InvitationRuntime*>(GetWindowLongPtrW(dialog, DWLP_USER));
    auto update = runtime->tick();
    if (!update) {
        restart_timer(dialog);
        return;
    }
    apply(dialog, update->lines);
    if (update->closed) return;
    if (update->question)
        answer_question(std::move(*update->question), [dialog](std::string_view q) { return confirm_nearby(dialog, q); });
    restart_timer(dialog);
}

INT_PTR CALLBACK invitation_dialog_proc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_INITDIALOG: {
            auto* params = reinterpret_cast<InvitationParams*>(lparam);
            // Must be stored before the timer starts, since invitation_tick takes the runtime from
            // this slot without a null check.
            SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(params->runtime));
            if (params->connect_road) apply(dialog, connect_road_lines());
            restart_timer(dialog);
            return TRUE;
        }
        case WM_TIMER: invitation_tick(dialog); return TRUE;
        case WM_CLOSE: EndDialog(dialog, 0); return TRUE;
        case WM_COMMAND:
            if (wparam == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}

// Both pointers refer to objects of the caller of show_connect_window; chosen is written only
// after the input passes check_connect.
struct ConnectParams {
    const std::optional<Profile>* relay;
    std::optional<ConnectChoice>* chosen;
};

void connect_pressed(HWND dialog, const ConnectParams& params) {
    // Each size includes the terminating null: 260 holds 259 characters and 17 holds 16, matching
    // the edit limits set in WM_INITDIALOG.
    wchar_t address[260] = {};
    wchar_t code[17] = {};
    GetDlgItemTextW(dialog, 211, address, 260);
    GetDlgItemTextW(dialog, 212, code, 17);
    SecretString code_text(narrow(code));
    // The wide copy of the code is wiped before the check, so the early return below does not
    // leave it on the stack. SecureZeroMemory is used because a plain memset on a dying buffer may
    // be optimised away.
    SecureZeroMemory(code, sizeof code);
    auto checked = check_connect(*params.relay, narrow(address), code_text.view());
    if (!checked) {
        // The dialog stays open with the entries intact, so the user can correct them and press
        // the button again.
        MessageBoxW(dialog, widen(checked.error().message).c_str(), L"Connect to viewer", MB_OK | MB_ICONWARNING);
        return;
    }
    *params.chosen = std::move(*checked);
    EndDialog(dialog, IDOK);
}

INT_PTR CALLBACK connect_dialog_proc(HWND dialog, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_INITDIALOG: {
            auto* params = reinterpret_cast<ConnectParams*>(lparam);
            SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(params));
            // With a relay profile, the address field becomes a read-only display of that profile;
            // connect_pressed still reads its text but hands check_connect the relay as well.
            if (*params->relay) {
                const Profile& p = **params->relay;
                SetDlgItemTextW(dialog, 213, widen(kRelayConnectIntro).c_str());
                SetDlgItemTextW(dialog, 214, widen(kRelayConnectLabel).c_str());
                SetDlgItemTextW(dialog, 211, widen(relay_profile_line(p.address, p.name)).c_str());
                SendDlgItemMessageW(dialog, 211, EM_SETREADONLY, TRUE, 0);
            }
            // The limit governs what the user types, not text set by the program, so a longer
            // relay line is shown in full though at most 259 characters are read back.
            SendDlgItemMessageW(dialog, 211, EM_SETLIMITTEXT, 259, 0);
            SendDlgItemMessageW(dialog, 212, EM_SETLIMITTEXT, 16, 0);
            return TRUE;
        }
        case WM_CLOSE: EndDialog(dialog, 0); return TRUE;
        case WM_COMMAND:
            if (wparam == IDOK) {
                connect_pressed(dialog, *reinterpret_cast<ConnectParams*>(GetWindowLongPtrW(dialog, DWLP_USER)));
                return TRUE;
            }
            if (wparam == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}

// A null module selects the executable itself as the source of the dialog resources.
HINSTANCE module_or_own(void* module) {
    return module ? static_cast<HINSTANCE>(module) : GetModuleHandleW(nullptr);
}

}  // namespace

bool show_invitation_window(void* module, InvitationRuntime& runtime, bool connect_road) {
    InvitationParams params{&runtime, connect_road};
    INT_PTR r = DialogBoxParamW(module_or_own(module), MAKEINTRESOURCEW(TX_IDD_INVITATION), nullptr,
                                invitation_dialog_proc, reinterpret_cast<LPARAM>(&params));
    // True means that the dialog was shown and has ended, not that the invitation succeeded.
    return r != -1;
}

ConnectOutcome show_connect_window(void* module, const std::optional<Profile>& relay,
                                   std::optional<ConnectChoice>& chosen) {
    ConnectParams params{&relay, &chosen};
    INT_PTR r = DialogBoxParamW(module_or_own(module), MAKEINTRESOURCEW(TX_IDD_CONNECT), nullptr, connect_dialog_proc,
                                reinterpret_cast<LPARAM>(&params));
    if (r == -1) return ConnectOutcome::Failed;
    // IDOK comes only from connect_pressed after chosen is filled; Cancel, Esc and the close box
    // end with 0, so chosen is left untouched.
    return r == IDOK ? ConnectOutcome::Connect : ConnectOutcome::Cancel;
}

std::optional<std::string> choose_profile_file() {
    // The zero fill matters: an empty first character tells the file dialog that there is no
    // initial name. A path too long for 4096 characters makes the call fail.
    std::wstring buffer(4096, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    // The filter list ends with two nulls: the one written here and the one the literal adds.
    ofn.lpstrFilter = L"Vorn Drosk profile\0*.quenmark\0";
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrTitle = L"Choose a trusted Vorn Drosk Helper profile";
    // OFN_NOCHANGEDIR keeps browsing from moving the process's current directory, on which
    // relative paths depend.
    ofn.Flags = OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_DONTADDTORECENT;
    // Cancelling and failing look the same to the caller: no file.
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;
    // Going through c_str() stops at the first null, leaving out the unused rest of the buffer.
    return narrow(buffer.c_str());
}

}  // namespace tarnvex
