/*
 * Duplicates the process's standard input or output handle into one that the caller owns.
 */
#include <windows.h>

#include "platform/std_streams.h"

namespace tarnvex {

Result<FileHandle> duplicate_std_stream(StdStream which) {
    HANDLE handle = GetStdHandle(which == StdStream::Input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE) return fail(last_os_error());
    // Null means that the process has no such stream. GetStdHandle sets no error for it, so one is
    // supplied here.
    if (handle == nullptr) return fail(os_error(ERROR_INVALID_HANDLE));
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return fail(last_os_error());
    return FileHandle(own);
}

}  // namespace tarnvex
