// A host and a viewer on one io_context over 127.0.0.1, for the Nearby tests. Header only: it
// needs the Nearby code of common/, which the test support library does not link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/nearby_async.h"
#include "common/nearby_pairing.h"
#include "common/nearby_tls.h"
#include "common/nearby_viewer.h"

namespace tarnvex::test {

class Loopback {
public:
    Loopback() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}
    asio::io_context& io() { return io_; }
    asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

    // Starts a coroutine; an exception that escapes it fails the test.
    void spawn(asio::awaitable<void> task) {
        asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                ADD_FAILURE() << "coroutine threw: " << x.what();
            } catch (...) {
                ADD_FAILURE() << "coroutine threw";
            }
        });
    }

    // Runs until every coroutine has finished; fails the test when that takes too long.
    void run(std::chrono::seconds limit = std::chrono::seconds(30)) {
        io_.run_for(limit);
        EXPECT_TRUE(io_.stopped()) << "coroutines still running after " << limit.count() << " s";
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

// Accepts one connection and completes the TLS server handshake alone.
inline asio::awaitable<Result<NearbyStream>> accept_tls(asio::ip::tcp::acceptor& acceptor, SharedTlsConfig config) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return std::unexpected(asio_error(ec));
    auto made = make_tls_stream(std::move(socket), *config);
    if (!made) co_return std::unexpected(std::move(made).error());
    NearbyStream stream = std::move(*made);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hs) co_return std::unexpected(asio_error(hs));
    co_return std::move(stream);
}

// Accepts one connection and pairs it with the password.
inline asio::awaitable<Result<NearbyStream>> accept_and_pair(asio::ip::tcp::acceptor& acceptor, SharedTlsConfig config,
                                                             std::string password) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return std::unexpected(asio_error(ec));
    co_return co_await pair_viewer(std::move(socket), std::move(config), SecretString(std::move(password)));
}

}  // namespace tarnvex::test
