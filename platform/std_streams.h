// The process's standard input and output as raw byte streams, without the C library's buffering
// or text translation.
#pragma once

#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

enum class StdStream { Input, Output };

// A handle of its own on the stream (a duplicate, not inheritable); closing it leaves the
// process's stream open.
Result<FileHandle> duplicate_std_stream(StdStream which);

}  // namespace tarnvex
