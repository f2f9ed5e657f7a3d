/*
 * Implements local stream sockets on Linux system calls. Binding and connecting share the same
 * first steps: the path is checked and turned into an address, then a socket is created and owned
 * by a LocalStream, so a later failure closes it on return. Accepted, connected and duplicated
 * descriptors all end up in a LocalStream, whose reads and writes block unless a time-out was set.
 * Descriptors are created close-on-exec in the same call, leaving no moment in which another
 * thread's fork and exec could pass one on.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/local_socket.h"

namespace tarnvex {

namespace {

// The zero-filled struct supplies the terminator: a path of 107 bytes fills sun_path[0] to [106]
// and leaves [107] zero. Empty paths and paths starting with a zero byte are refused because Linux
// gives them another meaning than a file, and a zero byte further in would silently cut the name
// short.
Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() > kMaxLocalSocketPath || path.find('\0') != std::string::npos)
        return fail("socket path too long or empty: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

Result<int> new_socket() {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail(last_socket_error());
    return s;
}

// Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit
// of 0 gives an all-zero timeval, which the system takes as no time-out.
Status set_timeout(int s, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(last_socket_error());
    return {};
}

}  // namespace

void LocalStream::close() {
    if (s_ >= 0) ::close(s_);
    s_ = -1;
}

Result<std::size_t> LocalStream::read(std::span<std::byte> out) const {
    for (;;) {
        ssize_t n = ::recv(s_, out.data(), out.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal interrupted the wait before data came. The retry starts a new time-out period,
        // so signals can stretch the total wait.
        if (errno == EINTR) continue;
        return fail(last_socket_error());
    }
}

// A time-out set on the socket applies to each read, not to the whole. After an error, bytes
// already received are gone from the stream, so the caller cannot simply start again.
Status LocalStream::read_exact(std::span<std::byte> out) const {
    while (!out.empty()) {
        std::size_t n = TX_TRY(read(out));
        if (n == 0) return fail("connection closed early");
        out = out.subspan(n);
    }
    return {};
}

Status LocalStream::write_all(std::span<const std::byte> data) const {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns the SIGPIPE for a vanished peer, which by default ends the process,
        // into an ordinary error. send may take only part of the data; the loop goes on with the
        // rest.
        ssize_t n = ::send(s_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_socket_error());
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status LocalStream::set_read_timeout(std::chrono::milliseconds limit) const {
    return set_timeout(s_, SO_RCVTIMEO, limit);
}

Status LocalStream::set_write_timeout(std::chrono::milliseconds limit) const {
    return set_timeout(s_, SO_SNDTIMEO, limit);
}

// Acts on the connection and not just this descriptor, so duplicates can no longer write either.
// The peer reads what was already sent, then gets 0.
Status LocalStream::shutdown_write() const {
    if (::shutdown(s_, SHUT_WR) != 0) return fail(last_socket_error());
    return {};
}

Status LocalStream::shutdown_both() const {
    if (::shutdown(s_, SHUT_RDWR) != 0) return fail(last_socket_error());
    return {};
}

Result<LocalStream> LocalStream::duplicate() const {
    int d = ::fcntl(s_, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return fail(last_socket_error());
    return LocalStream(d);
}

// The kernel recorded these credentials when the connection was set up, so the peer cannot forge
// them or alter them by changing user later.
Result<bool> LocalStream::peer_is_same_user() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(last_socket_error());
    return cred.uid == ::geteuid();
}

// Creates the socket file at `path`. Closing the listener does not delete that file, so the owner
// has to remove it before the same path can be bound again.
Result<LocalListener> LocalListener::bind(const std::string& path) {
    auto addr = TX_TRY(socket_address(path));
    LocalStream s(TX_TRY(new_socket()));
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(last_socket_error());
    if (::listen(s.get(), SOMAXCONN) != 0) return fail(last_socket_error());
    return LocalListener(std::move(s));
}

Result<LocalStream> LocalListener::accept() const {
    for (;;) {
        // On Linux an accepted socket does not take over close-on-exec from the listener, so it is
        // requested here.
        int c = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return LocalStream(c);
        if (errno == EINTR) continue;
        return fail(last_socket_error());
    }
}

Result<LocalStream> connect_local(const std::string& path) {
    auto addr = TX_TRY(socket_address(path));
    LocalStream s(TX_TRY(new_socket()));
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(last_socket_error());
    return s;
}

}  // namespace tarnvex
