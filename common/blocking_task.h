// A blocking call (a read or write on a child's pipe, which the runtime cannot wait on in both
// builds) run on a thread of its own and awaited on the session's single-threaded runtime. When
// the awaiting operation is cancelled, as a time limit does, it completes at once; the call runs
// on and its result is dropped, so the call must own everything it uses.
#pragma once

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/error.h"

namespace tarnvex {

template <class T, class F>
asio::awaitable<Result<T>> run_blocking(F call) {
    auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await: GCC 12 may destroy such temporaries twice.
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
        [executor](auto handler, F call) {
            using Handler = decltype(handler);
            struct State {
                std::mutex m;
                std::optional<Handler> handler;
                // The runtime keeps running until the call has answered or been abandoned.
                std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
            };
            auto state = std::make_shared<State>();
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->handler.emplace(std::move(handler));
            state->work.emplace(asio::make_work_guard(executor));
            auto complete = [state, executor](Result<T> result) {
                std::optional<Handler> h;
                std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
                {
                    std::lock_guard lock(state->m);
                    if (!state->handler) return;
                    h.emplace(std::move(*state->handler));
                    state->handler.reset();
                    if (state->work) work.emplace(std::move(*state->work));
                    state->work.reset();
                }
                asio::post(executor, [h = std::move(*h), result = std::move(result), work = std::move(work)]() mutable {
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(std::move(result));
                });
            };
            if (slot.is_connected())
                slot.assign([complete](asio::cancellation_type) { complete(fail("Operation cancelled")); });
            try {
                std::thread([complete, call = std::move(call)]() mutable {
                    Result<T> result = fail("unexpected failure");
                    try {
                        result = call();
                    } catch (...) {
                    }
                    complete(std::move(result));
                }).detach();
            } catch (...) {
                complete(fail("cannot start a thread"));
            }
        },
        asio::use_awaitable, std::move(call));
    co_return co_await std::move(operation);
}

}  // namespace tarnvex
