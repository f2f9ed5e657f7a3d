// One end of a child process's pipe on the session's single-threaded runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/nearby_async.h"
#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

class AsyncPipe {
public:
    AsyncPipe();
    AsyncPipe(asio::any_io_executor executor, FileHandle handle);
    AsyncPipe(AsyncPipe&&) noexcept;
    AsyncPipe& operator=(AsyncPipe&&) noexcept;
    ~AsyncPipe();

    bool is_open() const;
    // Closes the session's end; a pending operation ends with an error.
    void close();

    // Some bytes, or 0 at the end of the pipe.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
    // Fills buffer; an early end is the end-of-file error.
    asio::awaitable<Status> read_exactly(std::span<std::uint8_t> buffer);
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The error of a pipe that ended before the expected bytes.
Error pipe_ended_error();

}  // namespace tarnvex
