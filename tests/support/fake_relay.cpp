/*
 * Plays the server end of a relay connection for tests, over TLS on a loopback port. A generated
 * certificate feeds both ends: its key pair goes into the server's TLS context, and its DER bytes
 * go into the JSON profile written for a client. Constructing the server starts an accept loop on
 * a thread of its own, and each accepted connection gets a coroutine that shakes hands, reads one
 * frame, records it and sends the fixed answer. The recorded greetings are shared with the test's
 * thread, so both sides take the mutex.
 */
#include "tests/support/fake_relay.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/drosk_messages.h"
#include "tests/support/test_support.h"

namespace tarnvex::test {

TestCertificate::TestCertificate(const char* dns) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600 * 24);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns), -1, -1, 0);
    // Issuer and subject are the same name, and the certificate's own key signs it below, which
    // makes it self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    std::string san = std::string("DNS:") + dns;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert_, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    // Called with null, i2d_X509 only returns the length. The second call writes the bytes and
    // moves the pointer it is given, so it gets a copy of the buffer's address.
    int n = i2d_X509(cert_, nullptr);
    der_.resize(static_cast<std::size_t>(n));
    unsigned char* p = der_.data();
    i2d_X509(cert_, &p);
}

TestCertificate::~TestCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::vector<std::uint8_t> control_frame(std::string_view json) {
    std::vector<std::uint8_t> out(4 + json.size());
    // The length goes out with its highest byte first: 300 bytes of JSON give 0, 0, 1, 44.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(json.size() >> (24 - 8 * i));
    for (std::size_t i = 0; i < json.size(); ++i) out[4 + i] = static_cast<std::uint8_t>(json[i]);
    return out;
}

FakeRelay::FakeRelay(const TestCertificate& cert, std::vector<std::uint8_t> answer, bool close_after_answer)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      answer_(std::move(answer)),
      close_after_answer_(close_after_answer) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.cert());
    SSL_CTX_use_PrivateKey(ctx, cert.key());
    config_ = std::make_shared<const TlsConfig>(ctx);
    // Port 0 let the system choose a free port, so the real number is read back here, before the
    // thread starts.
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread runs io_, because run() returns at once when there is no work.
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] {
        try {
            io_.run();
        } catch (...) {
        }
    });
}

FakeRelay::~FakeRelay() {
    // Stopping makes run() return even with connections still open, and the join keeps the thread
    // from touching members that are about to be destroyed.
    io_.stop();
    thread_.join();
}

std::vector<std::string> FakeRelay::greetings() {
    std::lock_guard lock(mutex_);
    return greetings_;
}

bool FakeRelay::wait_for_greetings(std::size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each look takes a locked copy through greetings(), so the mutex is free during the sleep
        // and the server can add to the list.
        if (greetings().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

asio::awaitable<void> FakeRelay::serve() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
        if (ec) co_return;
        asio::co_spawn(io_, serve_one(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeRelay::serve_one(asio::ip::tcp::socket socket) {
    auto stream = make_tls_stream(std::move(socket), *config_);
    if (!stream) co_return;
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (hec) co_return;
    auto got = co_await read_control_frame(*stream);
    if (!got) co_return;
    {
        // The block releases the mutex before the next co_await, so it is not held while the
        // coroutine is suspended. Recording comes before the answer, so a client that has the
        // answer can count on its greeting being listed.
        std::lock_guard lock(mutex_);
        greetings_.emplace_back(reinterpret_cast<const char*>(got->data()), got->size());
    }
    co_await write_exactly(*stream, answer_);
    if (close_after_answer_) {
        std::error_code ignored;
        stream->lowest_layer().close(ignored);
        co_return;
    }
    // Stay open until the client closes, so it reads everything it was sent.
    std::uint8_t byte;
    co_await read_exactly(*stream, std::span(&byte, 1));
}

void write_relay_profile(const std::string& path, const TestCertificate& cert, const std::string& address) {
    std::string certificate = "[";
    // Writes the certificate as a JSON array of decimal numbers: bytes 0x30 0x82 become [48,130].
    for (std::size_t i = 0; i < cert.der().size(); ++i) certificate += (i ? "," : "") + std::to_string(cert.der()[i]);
    certificate += "]";
    write_text_file(path, "{\"version\":1,\"address\":\"" + address + "\",\"certificate\":" + certificate +
                              ",\"role\":\"helper\",\"name\":\"Office PC\",\"key\":\"" + std::string(64, 'b') + "\"}");
}

}  // namespace tarnvex::test
