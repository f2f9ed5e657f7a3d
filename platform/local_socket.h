// AF_UNIX stream sockets: a listener bound to a path, accepted and connected streams. Sockets
// are never inherited by child processes; writing to a peer that went away returns an error
// instead of raising a signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

class LocalStream {
public:
#ifdef _WIN32
    using Native = std::uintptr_t;  // SOCKET
    static constexpr Native invalid_value() { return ~Native{0}; }
#else
    using Native = int;
    static constexpr Native invalid_value() { return -1; }
#endif
    LocalStream() = default;
    explicit LocalStream(Native s) : s_(s) {}
    LocalStream(const LocalStream&) = delete;
    LocalStream& operator=(const LocalStream&) = delete;
    LocalStream(LocalStream&& o) noexcept : s_(o.release()) {}
    LocalStream& operator=(LocalStream&& o) noexcept {
        if (this != &o) {
            close();
            s_ = o.release();
        }
        return *this;
    }
    ~LocalStream() { close(); }

    bool valid() const { return s_ != invalid_value(); }
    Native get() const { return s_; }
    Native release() {
        Native s = s_;
        s_ = invalid_value();
        return s;
    }
    void close();

    // Reads up to out.size() bytes; 0 means the peer closed its direction. A passed read
    // time-out is an error for which is_would_block() holds.
    Result<std::size_t> read(std::span<std::byte> out) const;
    // Reads exactly out.size() bytes; an early end is an error.
    Status read_exact(std::span<std::byte> out) const;
    Status write_all(std::span<const std::byte> data) const;
    Status write_all(std::string_view text) const {
        return write_all(std::as_bytes(std::span(text.data(), text.size())));
    }
    // Time-outs of blocking reads and writes; zero means none.
    Status set_read_timeout(std::chrono::milliseconds limit) const;
    Status set_write_timeout(std::chrono::milliseconds limit) const;
    Status shutdown_write() const;
    Status shutdown_both() const;
    // A second handle of the same connection (shared time-outs and state).
    Result<LocalStream> duplicate() const;
    // Whether the peer runs as the same user as this process. On Windows the socket's folder
    // under the user's own profile is what keeps other users out; this always holds there.
    Result<bool> peer_is_same_user() const;

private:
    Native s_ = invalid_value();
};

class LocalListener {
public:
    LocalListener() = default;
    LocalListener(LocalListener&&) noexcept = default;
    LocalListener& operator=(LocalListener&&) noexcept = default;
    // Binds and listens on path (which must not exist).
    static Result<LocalListener> bind(const std::string& path);
    Result<LocalStream> accept() const;
    bool valid() const { return socket_.valid(); }
    void close() { socket_.close(); }

private:
    explicit LocalListener(LocalStream s) : socket_(std::move(s)) {}
    LocalStream socket_;
};

Result<LocalStream> connect_local(const std::string& path);

// The longest socket path the platform accepts, in bytes.
inline constexpr std::size_t kMaxLocalSocketPath = 107;

}  // namespace tarnvex
