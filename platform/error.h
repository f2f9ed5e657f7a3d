// Errors are values: a message, the chain of causes beneath it and, where one exists, the
// operating system's error code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvex {

struct Error {
    std::string message;
    // Causes from the nearest to the deepest.
    std::vector<std::string> causes;
    // errno on Linux, GetLastError()/WSAGetLastError() on Windows.
    std::optional<std::int64_t> os_code;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Error make_error(std::string message) { return Error{std::move(message), {}, std::nullopt}; }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(make_error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Wraps an error in a new message; the old message becomes the first cause.
Error with_context(Error inner, std::string message);

// The message and all causes joined by ": ".
std::string flatten(const Error& e);
// A new error whose message is the flattened text and that has no causes.
Error flattened(const Error& e);

// The text a program prints for an error: "Error: " and the message, then, when there are
// causes, a blank line, "Caused by:" and each cause indented (numbered when two or more).
std::string error_report(const Error& e);

// An error for an operating-system code, with the system's own text.
Error os_error(std::int64_t code);
// The calling thread's last error (errno or GetLastError()).
Error last_os_error();
// The last socket error (errno or WSAGetLastError()).
Error last_socket_error();

bool is_not_found(const Error& e);
bool is_already_exists(const Error& e);
bool is_would_block(const Error& e);

// "Condition failed: " and the condition.
Error condition_failed(std::string_view condition);

template <class A, class B>
Error condition_failed(std::string_view condition, const A& a, const B& b) {
    std::ostringstream s;
    s << "Condition failed: " << condition << " (" << a << " vs " << b << ")";
    return make_error(s.str());
}

}  // namespace tarnvex

// Early return on error, GCC statement expressions: `auto v = TX_TRY(f());`.
#define TX_TRY(...)                                                      \
    ({                                                                   \
        auto&& tx_try_result_ = (__VA_ARGS__);                           \
        if (!tx_try_result_) return std::unexpected(std::move(tx_try_result_).error()); \
        std::move(tx_try_result_).value();                               \
    })

// The same, wrapping the error in a context message.
#define TX_TRY_CTX(ctx, ...)                                             \
    ({                                                                   \
        auto&& tx_try_result_ = (__VA_ARGS__);                           \
        if (!tx_try_result_)                                             \
            return std::unexpected(::tarnvex::with_context(std::move(tx_try_result_).error(), (ctx))); \
        std::move(tx_try_result_).value();                               \
    })
