// The Nearby windows: questions, the invitation window (dialog 110) and the connect window (120).
#include <windows.h>

#include "host/src/nearby_window.h"
#include "platform/wide.h"

namespace tarnvex {

bool confirm_nearby(void* owner, std::string_view text) {
    std::wstring wtext = widen(text);
    int answer = MessageBoxW(static_cast<HWND>(owner), wtext.c_str(), L"Quenmark Nearby",
                             MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    return answer == IDYES;
}

}  // namespace tarnvex
