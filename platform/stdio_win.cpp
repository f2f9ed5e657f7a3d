/*
 * Reads and writes the standard handles directly with ReadFile and WriteFile. A missing input
 * handle reads as an empty stream, while a missing output handle is an error, since data would be
 * lost.
 */
#include <windows.h>

#include "platform/stdio.h"

namespace tarnvex {

Result<std::size_t> read_stdin(std::span<std::byte> out) {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
    DWORD got = 0;
    // Sizes are DWORDs here, so one call is capped at 0x40000000 bytes (1 GiB); a short read is
    // allowed.
    DWORD want = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
    if (!ReadFile(h, out.data(), want, &got, nullptr)) {
        DWORD err = GetLastError();
        // A pipe whose writer has closed reports an error on Windows; here it means the end of
        // input.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(os_error(err));
    }
    return static_cast<std::size_t>(got);
}

Status write_stdout(std::span<const std::byte> data) {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail(os_error(ERROR_INVALID_HANDLE));
    while (!data.empty()) {
        DWORD put = 0;
        DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(h, data.data(), want, &put, nullptr)) return fail(last_os_error());
        // Larger data goes out in several rounds, each starting after the bytes just written.
        data = data.subspan(put);
    }
    return {};
}

}  // namespace tarnvex
