/*
 * Duplicates standard input or output into a descriptor that the caller owns.
 */
#include <fcntl.h>

#include "platform/std_streams.h"

namespace tarnvex {

Result<FileHandle> duplicate_std_stream(StdStream which) {
    // The 3 asks for a descriptor of at least 3, so the copy can't land on a closed standard
    // stream's number.
    int fd = ::fcntl(which == StdStream::Input ? 0 : 1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail(last_os_error());
    return FileHandle(fd);
}

}  // namespace tarnvex
