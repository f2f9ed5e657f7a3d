// `tarnvex-host --receive`: one file from standard input into the user's inbox, accepted only
// while the user allows files and named only once all of its data is safely on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

inline constexpr std::string_view kInboxName = "tarnvex-inbox";
inline constexpr std::size_t kHeaderLineLimit = 2048;  // including the line break
inline constexpr std::uint64_t kMaxReceivedSize = 268435456;
inline constexpr std::size_t kReceiveBufferSize = 131072;

// "file receipt disabled" unless the allow-files flag is on.
Status ensure_file_receipt_allowed();

// Whether a proposed name can be given to a file directly inside the inbox: 1 to 240 bytes, no
// leading dot, no trailing dot or blank, none of <>:"/\|?* nor a control character, and no
// reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM or LPT and one digit).
bool received_name_allowed(std::string_view name);

// The whole exchange on the given streams: the header line in, "ready\n" out, exactly the
// announced bytes in, "saved\n" out. Nothing is written to `out` after a failure, and a failure
// leaves neither a partial file nor a temporary file in the inbox.
Status receive_file(const FileHandle& in, const FileHandle& out);

// receive_file on the process's standard input and output.
Status receive_files();

}  // namespace tarnvex
