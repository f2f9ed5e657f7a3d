/*
 * Wraps a non-blocking descriptor in an asio stream, so a read or write suspends its coroutine
 * instead of blocking the session's only thread.
 */
#include <fcntl.h>

#include "common/nearby_pipe.h"

namespace tarnvex {

struct AsyncPipe::Impl {
    asio::posix::stream_descriptor fd;
};

// These members are defined here, where Impl is complete, because unique_ptr cannot destroy an
// incomplete type.
AsyncPipe::AsyncPipe() = default;
AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&&) noexcept = default;
AsyncPipe::~AsyncPipe() = default;

AsyncPipe::AsyncPipe(asio::any_io_executor executor, FileHandle handle) {
    // An invalid handle leaves impl_ null, which is_open() reports as closed.
    if (!handle.valid()) return;
    // Ownership passes to the stream_descriptor below, which closes fd from then on.
    int fd = handle.release();
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    impl_ = std::make_unique<Impl>(Impl{asio::posix::stream_descriptor(executor, fd)});
}

bool AsyncPipe::is_open() const { return impl_ && impl_->fd.is_open(); }

void AsyncPipe::close() {
    if (!impl_) return;
    std::error_code ignored;
    impl_->fd.close(ignored);
}

asio::awaitable<Result<std::size_t>> AsyncPipe::read_some(std::span<std::uint8_t> buffer) {
    if (!is_open()) co_return std::unexpected(make_error("Pipe closed"));
    auto [ec, n] = co_await impl_->fd.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_nothrow);
    // Asio reports the end as an error; read_exactly expects it as 0.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(asio_error(ec));
    co_return n;
}

asio::awaitable<Status> AsyncPipe::write_all(std::span<const std::uint8_t> bytes) {
    if (!is_open()) co_return std::unexpected(make_error("Pipe closed"));
    auto [ec, n] = co_await asio::async_write(impl_->fd, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    if (ec) co_return std::unexpected(asio_error(ec));
    co_return Status{};
}

}  // namespace tarnvex
