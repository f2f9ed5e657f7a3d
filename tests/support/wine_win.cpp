/*
 * Detects Wine by the wine_get_version export, which real Windows does not have in ntdll.dll.
 */
#include <windows.h>

#include "tests/support/test_support.h"

namespace tarnvex::test {
bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
}  // namespace tarnvex::test
