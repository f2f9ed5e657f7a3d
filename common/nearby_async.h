// The asynchronous runtime of the Nearby and relay commands: Asio coroutines on one
// single-threaded io_context, errors as values, and one time-out error for every time limit.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace tarnvex {

inline constexpr std::string_view kTimeoutText = "Timed out";

// The error of every time limit that passes.
inline Error timeout_error() { return make_error(std::string(kTimeoutText)); }
inline bool is_timeout(const Error& e) { return e.message == kTimeoutText; }

// An I/O error of Asio or of the TLS layer, with the system's code where there is one.
// A TCP close without close_notify ends the stream like any other end of file.
Error asio_error(const std::error_code& ec);
bool is_end_of_stream(const std::error_code& ec);

// Completion token that hands back (error_code, values...) instead of throwing.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Writes all of bytes, or the I/O error.
template <class Stream>
asio::awaitable<Status> write_exactly(Stream& stream, std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    if (ec) co_return std::unexpected(asio_error(ec));
    co_return Status{};
}

// Fills bytes, or the I/O error; a stream that ends first gives the end-of-file error.
template <class Stream>
asio::awaitable<Status> read_exactly(Stream& stream, std::span<std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    if (ec) co_return std::unexpected(asio_error(ec));
    co_return Status{};
}

// Runs op against a timer; when the limit passes first, op is cancelled and the result is the
// time-out error. op must report its failures as values, not exceptions.
template <class T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::unexpected(timeout_error());
    co_return std::move(std::get<0>(outcome));
}

}  // namespace tarnvex
