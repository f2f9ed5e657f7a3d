// The session's side of a file on its way into the inbox: a `--receive` child per file, fed the
// header line and then the data as the viewer's records bring it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/nearby_async.h"
#include "common/nearby_helpers.h"
#include "common/nearby_pipe.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::size_t kMaxFileHeaderRecord = 2048;  // the header record is shorter
inline constexpr std::uint64_t kMaxSentFileSize = 268435456;

// One file. Dropping it closes both pipes and leaves the receiver to fail on its short input,
// which removes its temporary file; only a finished receipt leaves a file.
struct FileReceipt {
    FileReceipt();
    FileReceipt(FileReceipt&&) noexcept;
    FileReceipt& operator=(FileReceipt&&) noexcept;
    ~FileReceipt();
    HelperChild child;
    AsyncPipe stdin_pipe;
    AsyncPipe stdout_pipe;
    std::uint64_t left;
};

asio::awaitable<Result<FileReceipt>> start_file_receipt(const HelperLauncher& launcher,
                                                        std::span<const std::uint8_t> header);
asio::awaitable<Status> write_file_chunk(FileReceipt& receipt, std::span<const std::uint8_t> bytes);
// Consumes the receipt whatever the outcome.
asio::awaitable<Status> finish_file_receipt(FileReceipt& receipt);
// Reads exactly six bytes from the child and compares them with `expected`.
asio::awaitable<Status> expect_child_line(AsyncPipe& out, std::string_view expected);

}  // namespace tarnvex
