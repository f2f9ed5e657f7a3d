/*
 * The part of the pipe that does not depend on the platform: it builds exact reads by repeating
 * read_some, whose 0 becomes the end-of-file error.
 */
#include "common/nearby_pipe.h"

namespace tarnvex {

Error pipe_ended_error() { return make_error("End of file"); }

asio::awaitable<Status> AsyncPipe::read_exactly(std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = co_await read_some(buffer.subspan(done));
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) co_return std::unexpected(pipe_ended_error());
        done += *n;
    }
    co_return Status{};
}

}  // namespace tarnvex
