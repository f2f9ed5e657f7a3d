#include "drosk/link/src/link.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "common/helpers.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// A self-signed P-256 certificate for one DNS name, as DER, with its key.
struct TestCert {
    std::vector<std::uint8_t> der;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    explicit TestCert(const char* dns) {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        std::string san = std::string("DNS:") + dns;
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        int n = i2d_X509(cert, nullptr);
        der.resize(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
    }
    ~TestCert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

std::vector<std::uint8_t> frame(std::string_view json) {
    std::vector<std::uint8_t> out(4 + json.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(json.size() >> (24 - 8 * i));
    for (std::size_t i = 0; i < json.size(); ++i) out[4 + i] = static_cast<std::uint8_t>(json[i]);
    return out;
}

// A stand-in relay service on loopback: takes one connection, records the greeting and sends
// the bytes it was given.
class FakeRelay {
public:
    FakeRelay(asio::io_context& io, const TestCert& cert, std::vector<std::uint8_t> answer)
        : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer_(std::move(answer)) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, cert.cert);
        SSL_CTX_use_PrivateKey(ctx, cert.key);
        config_ = std::make_shared<const TlsConfig>(ctx);
        asio::co_spawn(io, serve(), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string hello;

private:
    asio::awaitable<void> serve() {
        auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
        if (ec) co_return;
        auto stream = make_tls_stream(std::move(socket), *config_);
        if (!stream) co_return;
        auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_nothrow);
        if (hec) co_return;
        auto got = co_await read_control_frame(*stream);
        if (got) hello.assign(reinterpret_cast<const char*>(got->data()), got->size());
        co_await write_exactly(*stream, answer_);
        asio::steady_timer linger(co_await asio::this_coro::executor, 200ms);
        co_await linger.async_wait(use_nothrow);
    }
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::uint8_t> answer_;
    SharedTlsConfig config_;
};

Profile test_profile(const std::vector<std::uint8_t>& cert, std::string address) {
    Profile p;
    p.version = 1;
    p.address = std::move(address);
    p.certificate = cert;
    p.role = Role::Helper;
    p.name = "Office PC";
    p.key = SecretString(std::string(64, 'c'));
    return p;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    io.run_for(15s);
    return std::move(*out);
}

std::string message(const Status& s) { return s ? "<ok>" : s.error().message; }

TEST(DroskLink, RequestSendsTheGreetingAndReadsTheReply) {
    TestCert cert("drosk.invalid");
    struct Case {
        std::string reply;
        std::string want;
    } cases[] = {
        {"\"Ok\"", "<ok>"},
        {"{\"Ok\":null}", "<ok>"},
        {"\"Waiting\"", "Invalid Drosk reply"},
        {"{\"Error\":\"Device is not enrolled.\"}", "Device is not enrolled."},
        {"\"Matched\"", "Invalid Drosk response"},
        {"\"Bogus\"", "Invalid Drosk response"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        FakeRelay relay(io, cert, frame(c.reply));
        Profile p = test_profile(cert.der, "127.0.0.1:" + std::to_string(relay.port()));
        Action report{Action::Kind::Report, std::nullopt};
        auto result = run(io, drosk_request(p, report, 10s, 6s));
        EXPECT_EQ(message(result), c.want) << c.reply;
        EXPECT_EQ(relay.hello, "{\"version\":1,\"key\":\"" + std::string(64, 'c') +
                                   "\",\"role\":\"helper\",\"release\":\"0.18.2\",\"action\":{\"Report\":null}}");
    }
}

TEST(DroskLink, ServiceMustProveThePinnedCertificate) {
    TestCert pinned("drosk.invalid"), other("drosk.invalid");
    asio::io_context io;
    FakeRelay relay(io, other, frame("\"Ok\""));
    Profile p = test_profile(pinned.der, "127.0.0.1:" + std::to_string(relay.port()));
    auto result = run(io, drosk_request(p, Action{}, 10s, 6s));
    EXPECT_EQ(message(result), "Cannot verify Vorn Drosk. Check the profile.");
    EXPECT_EQ(relay.hello, "");
}

TEST(DroskLink, AddressAndCertificateFailures) {
    TestCert cert("drosk.invalid");
    asio::io_context io;
    EXPECT_EQ(message(run(io, drosk_request(test_profile(cert.der, "127.0.0.1:0"), Action{}, 10s, 6s))),
              "No IPv4 address for Vorn Drosk");
    io.restart();
    EXPECT_EQ(message(run(io, drosk_request(test_profile(cert.der, "::1:443"), Action{}, 10s, 6s))),
              "No IPv4 address for Vorn Drosk");
    io.restart();
    auto bad_cert = run(io, drosk_request(test_profile({1, 2, 3}, "127.0.0.1:1"), Action{}, 10s, 6s));
    EXPECT_FALSE(bad_cert);
    // A port with nothing listening.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto closed_port = probe.local_endpoint().port();
    probe.close();
    io.restart();
    auto refused = run(io, drosk_request(test_profile(cert.der, "127.0.0.1:" + std::to_string(closed_port)),
                                         Action{}, 10s, 6s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cannot reach Vorn Drosk");
    EXPECT_EQ(refused.error().causes.size(), 1u);
}

TEST(DroskLink, SilentServiceTimesOut) {
    TestCert cert("drosk.invalid");
    asio::io_context io;
    // Accepts TCP but never answers the handshake.
    asio::ip::tcp::acceptor quiet(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Profile p = test_profile(cert.der, "127.0.0.1:" + std::to_string(quiet.local_endpoint().port()));
    auto result = run(io, drosk_request(p, Action{}, 300ms, 6s));
    EXPECT_EQ(message(result), "Vorn Drosk timed out");
}

TEST(DroskLink, WaitMatchReadsPastWaiting) {
    TestCert cert("drosk.invalid");
    asio::io_context io;
    auto answer = frame("\"Waiting\"");
    auto matched = frame(
        "{\"Matched\":{\"name\":\"Mac\",\"peer\":\"192.0.2.7:4000\",\"external\":\"198.51.100.2:5000\","
        "\"permissions\":3,\"direct\":true,\"later\":1}}");
    answer.insert(answer.end(), matched.begin(), matched.end());
    FakeRelay relay(io, cert, answer);
    Profile p = test_profile(cert.der, "127.0.0.1:" + std::to_string(relay.port()));
    auto result = run(io, [&]() -> asio::awaitable<Result<DroskReply>> {
        auto link = co_await drosk_connect_timeout(Action{}, p, "0.18.2", 10s);
        if (!link) co_return std::unexpected(link.error());
        co_return co_await drosk_wait_match(*link);
    }());
    ASSERT_TRUE(result) << result.error().message;
    auto* m = std::get_if<Match>(&result->value);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, "Mac");
    EXPECT_EQ(format_ipv4_socket_address(m->peer), "192.0.2.7:4000");
    EXPECT_EQ(m->permissions, 3);
    EXPECT_TRUE(m->direct);
    EXPECT_TRUE(relay.hello.ends_with(",\"action\":\"Join\"}")) << relay.hello;
}

}  // namespace
}  // namespace tarnvex
