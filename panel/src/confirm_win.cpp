/*
 * Asks through a Windows message box; anything but the Yes button, a failed call included, gives
 * false.
 */
#include <windows.h>

#include "panel/src/confirm.h"
#include "platform/wide.h"

namespace tarnvex::panel {

bool confirm_box(std::string_view question, std::string_view caption) {
    std::wstring text = widen(question), title = widen(caption);
    return MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace tarnvex::panel
