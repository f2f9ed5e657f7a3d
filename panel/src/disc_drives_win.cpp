/*
 * Lists the drives that Windows reports as optical, in letter order.
 */
#include <windows.h>

#include "panel/src/disc.h"

namespace tarnvex::panel {

std::vector<std::string> optical_roots() {
    std::vector<std::string> roots;
    DWORD mask = GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        // Bit 0 stands for A:, so i = 3 tests bit 3 and gives "D:\".
        if (!(mask & (1u << i))) continue;
        wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
        if (GetDriveTypeW(root) == DRIVE_CDROM) roots.push_back(std::string{static_cast<char>('A' + i), ':', '\\'});
    }
    return roots;
}

}  // namespace tarnvex::panel
