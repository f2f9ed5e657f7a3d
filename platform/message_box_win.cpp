/*
 * Shows an error in a Windows message box, widening both strings because MessageBoxW takes UTF-16
 * text.
 */
#include <windows.h>

#include "platform/message_box.h"
#include "platform/wide.h"

namespace tarnvex {

void show_error_box(std::string_view text, std::string_view caption) {
    std::wstring wtext = widen(text), wcaption = widen(caption);
    MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace tarnvex
