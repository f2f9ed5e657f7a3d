// A stand-in for the relay service on loopback, for tests of the relay commands: a TLS server
// with a certificate of its own that records each greeting and answers with the bytes given.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/nearby_tls.h"

namespace tarnvex::test {

// A self-signed P-256 certificate for one DNS name, with its key.
class TestCertificate {
public:
    explicit TestCertificate(const char* dns_name = "drosk.invalid");
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;
    const std::vector<std::uint8_t>& der() const { return der_; }
    EVP_PKEY* key() const { return key_; }
    X509* cert() const { return cert_; }

private:
    std::vector<std::uint8_t> der_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

// Four length bytes and the JSON text.
std::vector<std::uint8_t> control_frame(std::string_view json);

// Serves connections on 127.0.0.1 from a thread of its own until destroyed.
class FakeRelay {
public:
    // Every connection gets `answer` after its greeting.
    // With close_after_answer the connection is dropped at once after the answer.
    FakeRelay(const TestCertificate& cert, std::vector<std::uint8_t> answer, bool close_after_answer = false);
    ~FakeRelay();
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> greetings();
    // Waits until at least n greetings arrived or the time is up.
    bool wait_for_greetings(std::size_t n, std::chrono::milliseconds limit);

private:
    asio::awaitable<void> serve();
    asio::awaitable<void> serve_one(asio::ip::tcp::socket socket);
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::uint8_t> answer_;
    SharedTlsConfig config_;
    bool close_after_answer_ = false;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> greetings_;
    std::thread thread_;
};

// Writes a helper profile for the relay into path.
void write_relay_profile(const std::string& path, const TestCertificate& cert, const std::string& address);

}  // namespace tarnvex::test
