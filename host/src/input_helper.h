// The Nearby session's side of the input helper: a child `tarnvex-host --input` that carries
// InputCommand lines to the desktop agent's input service and its Reply lines back, and the
// viewer's input batches, decoded and checked before they are forwarded.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/input_records.h"
#include "common/nearby_async.h"
#include "host/src/helper_command.h"
#include "host/src/native/buffered_reader.h"
#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

inline constexpr std::chrono::milliseconds kHelperLease{2000};
inline constexpr std::chrono::milliseconds kHelperExchangeLimit{2000};
inline constexpr std::size_t kMaxHelperReply = 524288;
inline constexpr std::size_t kHelperReadBuffer = 8192;
inline constexpr std::size_t kMinInputBatch = 2;
inline constexpr std::size_t kMaxInputBatch = 8192;
inline constexpr std::size_t kMaxBatchEvents = 64;

// The helper's pipes. A read or write runs on a thread of its own; the lock keeps an abandoned
// one (its time limit passed) and the next one from using a pipe at the same time.
struct HelperPipes {
    std::mutex io;
    FileHandle stdin_pipe;
    std::unique_ptr<BufferedReader> reader;
    FileHandle stdout_pipe;  // read through `reader`
};

// A started helper; dropping it kills the child, which ends the agent's input session.
struct InputHelper {
    KilledOnDrop child;
    std::shared_ptr<HelperPipes> pipes;
    std::size_t max_reply = kMaxHelperReply;
};

struct InputHelperOptions {
    std::chrono::milliseconds lease = kHelperLease;
    std::size_t max_reply = kMaxHelperReply;
    // Another program in place of this one with --input (tests).
    std::optional<SpawnOptions> command;
};

asio::awaitable<Result<InputHelper>> start_input_helper(InputHelperOptions options = {});

// One command and its reply within the limit, measured from the call.
asio::awaitable<Result<Reply>> forward_input_event(InputHelper& helper, InputCommand command,
                                                   std::chrono::milliseconds limit = kHelperExchangeLimit);
// One command and its reply, without a limit of its own.
asio::awaitable<Result<Reply>> send_helper_event(std::shared_ptr<HelperPipes> pipes, InputCommand command,
                                                 std::size_t max_reply = kMaxHelperReply);
asio::awaitable<Result<Reply>> read_helper_reply(std::shared_ptr<HelperPipes> pipes,
                                                 std::size_t max_reply = kMaxHelperReply);

Error invalid_control_reply(const Error& json_error);

Result<std::vector<Event>> decode_input_batch(std::span<const std::uint8_t> bytes);

// One batch framed by a 16-bit big-endian length.
template <class Stream>
asio::awaitable<Result<std::vector<Event>>> read_input_batch(Stream& stream) {
    std::uint8_t size_bytes[2];
    if (auto r = co_await read_exactly(stream, std::span(size_bytes)); !r) co_return std::unexpected(r.error());
    std::size_t size = (std::size_t{size_bytes[0]} << 8) | size_bytes[1];
    if (size < kMinInputBatch || size > kMaxInputBatch) co_return std::unexpected(make_error("Invalid event size"));
    std::vector<std::uint8_t> data(size);
    if (auto r = co_await read_exactly(stream, std::span(data)); !r) co_return std::unexpected(r.error());
    co_return decode_input_batch(data);
}

}  // namespace tarnvex
