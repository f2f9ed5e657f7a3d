// Anonymous pipes cannot take part in overlapped I/O, so each operation runs its blocking call
// on a thread of its own and hands the result back to the runtime. The handle is shared with
// those threads and closed when the last of them lets go of it.
#include <windows.h>

#include <thread>
#include <vector>

#include <asio/experimental/channel.hpp>

#include "common/nearby_pipe.h"

namespace tarnvex {

namespace {

struct SharedHandle {
    FileHandle handle;
};

// State shared by the waiting coroutine and its thread. The thread works on bytes, not on the
// caller's buffer, so a coroutine destroyed during a blocking call leaves it no dangling memory.
template <class T>
struct Outcome {
    explicit Outcome(asio::any_io_executor ex) : done(ex, 1) {}
    // With room for one message, try_send succeeds even when the coroutine is not waiting yet, so
    // the result is not lost.
    asio::experimental::channel<void(std::error_code, bool)> done;
    Result<T> value = std::unexpected(make_error("Pipe operation abandoned"));
    std::vector<std::uint8_t> bytes;
};

}  // namespace

struct AsyncPipe::Impl {
    asio::any_io_executor executor;
    std::shared_ptr<SharedHandle> handle;
};

AsyncPipe::AsyncPipe() = default;
AsyncPipe::AsyncPipe(AsyncPipe&&) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&&) noexcept = default;
AsyncPipe::~AsyncPipe() = default;

AsyncPipe::AsyncPipe(asio::any_io_executor executor, FileHandle handle) {
    if (!handle.valid()) return;
    auto shared = std::make_shared<SharedHandle>();
    shared->handle = std::move(handle);
    impl_ = std::make_unique<Impl>(Impl{executor, std::move(shared)});
}

bool AsyncPipe::is_open() const { return impl_ && impl_->handle; }

void AsyncPipe::close() {
    if (impl_) impl_->handle.reset();
}

asio::awaitable<Result<std::size_t>> AsyncPipe::read_some(std::span<std::uint8_t> buffer) {
    if (!is_open()) co_return std::unexpected(make_error("Pipe closed"));
    auto outcome = std::make_shared<Outcome<std::size_t>>(impl_->executor);
    // As long as buffer, so what ReadFile returns also fits when it is copied back.
    outcome->bytes.resize(buffer.size());
    try {
        // The lambda captures shared pointers and copies, not this, so the pipe may be moved or
        // destroyed while the call blocks.
        std::thread([outcome, handle = impl_->handle, ex = impl_->executor]() {
            DWORD got = 0;
            Result<std::size_t> r = std::size_t{0};
            if (!ReadFile(handle->handle.get(), outcome->bytes.data(), static_cast<DWORD>(outcome->bytes.size()), &got,
                          nullptr)) {
                DWORD code = GetLastError();
                // A broken pipe means the writing end is closed. That is the normal end of the
                // data, so r keeps its 0 instead of becoming an error.
                if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) r = std::unexpected(os_error(code));
            } else {
                r = std::size_t{got};
            }
            // The result goes through the executor because this channel type is not thread-safe:
            // value and done are then touched on the runtime's thread, not here.
            asio::post(ex, [outcome, r = std::move(r)]() mutable {
                outcome->value = std::move(r);
                outcome->done.try_send(std::error_code{}, true);
            });
        }).detach();
    } catch (...) {
        // The std::thread constructor throws when the system cannot start a thread; this turns
        // that into an ordinary error.
        co_return std::unexpected(make_error("Cannot start a pipe reader"));
    }
    auto [ec, ignored] = co_await outcome->done.async_receive(use_nothrow);
    (void)ignored;
    if (ec) co_return std::unexpected(asio_error(ec));
    // Only the resumed coroutine writes to the caller's buffer; after an error or at the end it is
    // left untouched.
    if (outcome->value && *outcome->value > 0) std::copy_n(outcome->bytes.data(), *outcome->value, buffer.data());
    co_return std::move(outcome->value);
}

asio::awaitable<Status> AsyncPipe::write_all(std::span<const std::uint8_t> bytes) {
    if (!is_open()) co_return std::unexpected(make_error("Pipe closed"));
    auto outcome = std::make_shared<Outcome<bool>>(impl_->executor);
    // A copy, since the caller's bytes may be gone before the thread has finished with them.
    outcome->bytes.assign(bytes.begin(), bytes.end());
    try {
        std::thread([outcome, handle = impl_->handle, ex = impl_->executor]() {
            Result<bool> r = true;
            std::size_t done = 0;
            while (done < outcome->bytes.size()) {
                DWORD put = 0;
                // At most 1 MiB per call, which also keeps the cast to DWORD from cutting off a
                // large size. 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848.
                DWORD want = static_cast<DWORD>(std::min<std::size_t>(outcome->bytes.size() - done, 1u << 20));
                if (!WriteFile(handle->handle.get(), outcome->bytes.data() + done, want, &put, nullptr)) {
                    r = std::unexpected(last_os_error());
                    break;
                }
                done += put;
            }
            asio::post(ex, [outcome, r = std::move(r)]() mutable {
                outcome->value = std::move(r);
                outcome->done.try_send(std::error_code{}, true);
            });
        }).detach();
    } catch (...) {
        co_return std::unexpected(make_error("Cannot start a pipe writer"));
    }
    auto [ec, ignored] = co_await outcome->done.async_receive(use_nothrow);
    (void)ignored;
    if (ec) co_return std::unexpected(asio_error(ec));
    if (!outcome->value) co_return std::unexpected(std::move(outcome->value).error());
    co_return Status{};
}

}  // namespace tarnvex
