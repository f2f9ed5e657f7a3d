#include <windows.h>

#include "platform/thread_name.h"
#include "platform/wide.h"

namespace tarnvex {

void set_current_thread_name(std::string_view name) {
    // SetThreadDescription came with Windows 10 1607; looked up so that older systems still run.
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (!fn) return;
    std::wstring wide = widen(name);
    (void)fn(GetCurrentThread(), wide.c_str());
}

}  // namespace tarnvex
