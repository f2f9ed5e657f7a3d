/*
 * Moves text between the Windows clipboard and the program's strings, and reports the clipboard's
 * change number and whether the exclusion format is on it. Reading and writing both open the
 * clipboard through open_clipboard and then hold a ClipboardOpen, which closes it on every return
 * path. The two queries work without opening it.
 */
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host/src/native/clipboard.h"
#include "platform/wide.h"

namespace tarnvex {

namespace {

// Another program may hold the clipboard open for a moment; try for at most about 200 ms so
// that a worker always answers well inside its limit.
constexpr int kOpenAttempts = 10;
constexpr std::chrono::milliseconds kOpenPause{20};

// The tenth failure returns before the pause, so ten attempts sleep nine times, 180 ms in all.
Status open_clipboard(HWND owner) {
    for (int i = 0;; ++i) {
        if (OpenClipboard(owner)) return {};
        if (i + 1 == kOpenAttempts) return fail(last_os_error());
        std::this_thread::sleep_for(kOpenPause);
    }
}

struct ClipboardOpen {
    ~ClipboardOpen() { CloseClipboard(); }
};

// A message-only window owns what this thread puts on the clipboard.
struct OwnerWindow {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ~OwnerWindow() {
        if (hwnd) DestroyWindow(hwnd);
    }
};

}  // namespace

std::uint32_t platform_clipboard_sequence() { return GetClipboardSequenceNumber(); }

// Registering a name that already exists gives the existing format number, so this finds the
// marker whichever program put it there. No value means the check itself failed, which differs
// from false.
std::optional<bool> exclusion_format_present() {
    std::wstring name = widen(kExclusionFormat);
    UINT format = RegisterClipboardFormatW(name.c_str());
    if (format == 0) return std::nullopt;
    return IsClipboardFormatAvailable(format) != 0;
}

Result<std::string> platform_read_clipboard_text() {
    TX_TRY(open_clipboard(nullptr));
    ClipboardOpen open;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return fail("the clipboard holds no text");
    const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(data));
    if (!p) return fail(last_os_error());
    // GlobalSize may exceed the text, and a terminator is not assumed: a 16-byte block holding
    // "hi" gives 8 units and a length of 2.
    std::size_t units = GlobalSize(data) / sizeof(wchar_t);
    std::size_t len = 0;
    while (len < units && p[len] != 0) ++len;
    std::string text = narrow(std::wstring_view(p, len));
    GlobalUnlock(data);
    return text;
}

Status platform_write_clipboard_text(std::string_view text) {
    std::wstring wide = widen(text);
    // Declared before the ClipboardOpen, so the window is destroyed only after the clipboard is
    // closed.
    OwnerWindow owner;
    if (!owner.hwnd) return fail(last_os_error());
    TX_TRY(open_clipboard(owner.hwnd));
    ClipboardOpen open;
    if (!EmptyClipboard()) return fail(last_os_error());
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (!mem) return fail(last_os_error());
    void* p = GlobalLock(mem);
    if (!p) {
        Error e = last_os_error();
        GlobalFree(mem);
        return fail(std::move(e));
    }
    std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(mem);
    // On success the system owns the memory and it must not be freed here; on failure it is still
    // ours. The error is taken before GlobalFree can overwrite it.
    if (!SetClipboardData(CF_UNICODETEXT, mem)) {
        Error e = last_os_error();
        GlobalFree(mem);
        return fail(std::move(e));
    }
    return {};
}

}  // namespace tarnvex
