/*
 * Implements local stream sockets on Winsock. The first socket created starts the library; after
 * that, binding and connecting check the path, create a socket and hand it to a LocalStream, which
 * closes it if a later step fails. Transfers work on blocking sockets, with sizes capped to fit
 * Winsock's int lengths. Native values are cast to SOCKET at each call because the class stores
 * them as a plain integer type.
 */
#include <winsock2.h>
#include <windows.h>
#include <afunix.h>

#include <cstring>

#include "platform/local_socket.h"

// Older mingw-w64 headers lack this documented WSASocketW flag.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace tarnvex {

namespace {

// The static initialiser runs once, even when several threads arrive together, and its result is
// kept. A failed start is therefore reported again on every later call, not retried.
Status ensure_winsock() {
    static int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on when the
    // start failed.
    if (result != 0) return fail(os_error(result));
    return {};
}

Result<sockaddr_un> socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The limit of 107 leaves one byte of the zero-filled sun_path as terminator. A zero byte
    // inside the path would end the name early and address a different file.
    if (path.empty() || path.size() > kMaxLocalSocketPath || path.find('\0') != std::string::npos)
        return fail("socket path too long or empty: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

Result<SOCKET> new_socket() {
    // Must come first: creating a socket fails until Winsock has been started. Both bind and
    // connect_local get their sockets here, so callers need no set-up of their own.
    TX_TRY(ensure_winsock());
    SOCKET s = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_socket_error());
    return s;
}

Status set_timeout(SOCKET s, int option, std::chrono::milliseconds limit) {
    // Winsock expects these options as a DWORD in milliseconds, not as a timeval: 1500 ms is
    // passed as 1500, and 0 means no time-out.
    DWORD ms = static_cast<DWORD>(limit.count());
    if (setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return fail(last_socket_error());
    return {};
}

}  // namespace

// The reset makes another close, such as the one in the destructor, do nothing.
void LocalStream::close() {
    if (valid()) closesocket(static_cast<SOCKET>(s_));
    s_ = invalid_value();
}

Result<std::size_t> LocalStream::read(std::span<std::byte> out) const {
    // recv takes an int, so casting a 2 GiB size directly would turn it negative. The cap only
    // makes the read shorter, which callers must expect of any read.
    int want = out.size() > 0x40000000 ? 0x40000000 : static_cast<int>(out.size());
    int n = recv(static_cast<SOCKET>(s_), reinterpret_cast<char*>(out.data()), want, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    // A receive time-out reads as would-block, as on Linux.
    if (err == WSAETIMEDOUT) return fail(os_error(WSAEWOULDBLOCK));
    return fail(os_error(err));
}

// Loops because one read may return any part of what was asked for; 10 bytes may arrive as 4 and
// then 6. An empty span succeeds without touching the socket.
Status LocalStream::read_exact(std::span<std::byte> out) const {
    while (!out.empty()) {
        std::size_t n = TX_TRY(read(out));
        if (n == 0) return fail("connection closed early");
        out = out.subspan(n);
    }
    return {};
}

// If a later send fails, earlier parts may already have reached the peer, and the error does not
// say how much. No flag against signals is needed, since Winsock reports a lost peer as an error
// code.
Status LocalStream::write_all(std::span<const std::byte> data) const {
    while (!data.empty()) {
        int want = data.size() > 0x40000000 ? 0x40000000 : static_cast<int>(data.size());
        int n = send(static_cast<SOCKET>(s_), reinterpret_cast<const char*>(data.data()), want, 0);
        if (n < 0) return fail(last_socket_error());
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status LocalStream::set_read_timeout(std::chrono::milliseconds limit) const {
    return set_timeout(static_cast<SOCKET>(s_), SO_RCVTIMEO, limit);
}

Status LocalStream::set_write_timeout(std::chrono::milliseconds limit) const {
    return set_timeout(static_cast<SOCKET>(s_), SO_SNDTIMEO, limit);
}

// Ends only the outgoing direction: the peer's reads reach 0 after the data already sent, while
// this side can still receive.
Status LocalStream::shutdown_write() const {
    if (shutdown(static_cast<SOCKET>(s_), SD_SEND) != 0) return fail(last_socket_error());
    return {};
}

Status LocalStream::shutdown_both() const {
    if (shutdown(static_cast<SOCKET>(s_), SD_BOTH) != 0) return fail(last_socket_error());
    return {};
}

// Winsock duplicates in two steps: the first describes the socket for a given process, here this
// one, and the second opens a new descriptor from that description. The connection lasts until
// both descriptors are closed or it is shut down.
Result<LocalStream> LocalStream::duplicate() const {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(static_cast<SOCKET>(s_), GetCurrentProcessId(), &info) != 0)
        return fail(last_socket_error());
    // The three FROM_PROTOCOL_INFO values make family, type and protocol come from `info`.
    SOCKET d = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
    if (d == INVALID_SOCKET) return fail(last_socket_error());
    return LocalStream(static_cast<Native>(d));
}

// Makes no system call, so it succeeds whatever state the stream is in.
Result<bool> LocalStream::peer_is_same_user() const { return true; }

Result<LocalListener> LocalListener::bind(const std::string& path) {
    auto addr = TX_TRY(socket_address(path));
    LocalStream s(static_cast<LocalStream::Native>(TX_TRY(new_socket())));
    // The leading :: is required: inside this member a bare `bind` would name LocalListener::bind
    // itself. The same goes for `accept` below.
    if (::bind(static_cast<SOCKET>(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail(last_socket_error());
    if (listen(static_cast<SOCKET>(s.get()), SOMAXCONN) != 0) return fail(last_socket_error());
    return LocalListener(std::move(s));
}

Result<LocalStream> LocalListener::accept() const {
    SOCKET c = ::accept(static_cast<SOCKET>(socket_.get()), nullptr, nullptr);
    if (c == INVALID_SOCKET) return fail(last_socket_error());
    // An accepted socket takes its flags from the listener, which is not inheritable.
    LocalStream stream(static_cast<LocalStream::Native>(c));
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return stream;
}

// On failure the LocalStream closes the new socket on return, so nothing is left over and the
// caller may try again.
Result<LocalStream> connect_local(const std::string& path) {
    auto addr = TX_TRY(socket_address(path));
    LocalStream s(static_cast<LocalStream::Native>(TX_TRY(new_socket())));
    if (connect(static_cast<SOCKET>(s.get()), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail(last_socket_error());
    return s;
}

}  // namespace tarnvex
