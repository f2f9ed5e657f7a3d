/*
 * Opens a TLS 1.3 connection to the address in a profile, checks the peer against the certificate
 * in that profile, sends a greeting and reads the answer. Control runs through connect_inner:
 * build the configuration, resolve, connect, handshake, greet. The other functions wrap that path
 * with a time limit or read replies from the link it returns. Failures come back as error values.
 */
#include "drosk/link/src/link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/helpers.h"

namespace tarnvex {

Result<SharedTlsConfig> drosk_tls_config(std::span<const std::uint8_t> certificate) {
    // OpenSSL keeps errors in a per-thread queue, so entries left by earlier calls are dropped
    // before a failure here is reported.
    ERR_clear_error();
    // d2i_X509 advances the pointer it is given, so it gets this local copy.
    const unsigned char* p = certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    if (!cert) return fail(openssl_error("The profile's certificate does not parse"));
    // Releases the local reference on each return below. The store takes its own reference in
    // X509_STORE_add_cert, so the anchor outlives this guard.
    struct CertGuard {
        X509* c;
        ~CertGuard() { X509_free(c); }
    } guard{cert};

    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return fail(openssl_error("Cannot create the TLS configuration"));
    // The shared object is const, so the remaining settings go through raw. They must be in place
    // before a stream is made, because an SSL object copies them from its context when it is
    // created.
    auto config = std::make_shared<const TlsConfig>(raw);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        return fail(openssl_error("Cannot restrict the TLS version"));
    // A store of our own holding this one anchor; the system's anchors are never loaded.
    X509_STORE* store = X509_STORE_new();
    // X509_STORE_free accepts null, so one branch serves both a failed allocation and a failed
    // add.
    if (!store || X509_STORE_add_cert(store, cert) != 1) {
        X509_STORE_free(store);
        return fail(openssl_error("Cannot trust the profile's certificate"));
    }
    // The context takes ownership of the store here; freeing it afterwards would be a double free.
    SSL_CTX_set_cert_store(raw, store);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    return config;
}

namespace {

struct Endpoint {
    std::string host;
    std::string port;
};

// Splits at the last colon, so "::1:443" gives host "::1" and port "443". Without a colon the port
// is empty.
Endpoint split_address(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return {std::string(address), ""};
    return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Action and release are taken by value and live in the coroutine frame, while profile is a
// reference that is read again after several suspensions.
asio::awaitable<Result<DroskLink>> connect_inner(Action action, const Profile& profile, std::string release) {
    auto config = drosk_tls_config(profile.certificate);
    if (!config) co_return std::unexpected(std::move(config).error());

    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    Endpoint where = split_address(profile.address);
    auto [rec, results] = co_await resolver.async_resolve(where.host, where.port, use_nothrow);
    if (rec) co_return std::unexpected(asio_error(rec));
    std::optional<asio::ip::tcp::endpoint> target;
    // Takes the first IPv4 entry with a usable port. Only this one is tried; a failed connect does
    // not move on to the next entry.
    for (const auto& entry : results) {
        auto ep = entry.endpoint();
        if (ep.address().is_v4() && ep.port() != 0) {
            target = ep;
            break;
        }
    }
    if (!target) co_return fail("No IPv4 address for Vorn Drosk");

    asio::ip::tcp::socket socket(executor);
    auto [cec] = co_await socket.async_connect(*target, use_nothrow);
    if (cec) co_return std::unexpected(with_context(asio_error(cec), "Cannot reach Vorn Drosk"));
    std::error_code nec;
    socket.set_option(asio::ip::tcp::no_delay(true), nec);
    if (nec) co_return std::unexpected(asio_error(nec));

    auto made = make_tls_stream(std::move(socket), **config);
    if (!made) co_return std::unexpected(std::move(made).error());
    DroskLink link = std::move(*made);
    // The C calls below need a terminating null, which a string_view does not promise.
    std::string name(kDroskServerName);
    SSL* ssl = link.native_handle();
    // The first call sends the name in the handshake, the second makes verification compare it
    // with the certificate. Both use the fixed service name, not the host from the profile, so the
    // address may change without a new certificate.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
        co_return fail(openssl_error("Cannot set the service name"));
    auto [hec] = co_await link.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (hec) co_return std::unexpected(with_context(asio_error(hec), "Cannot verify Vorn Drosk. Check the profile."));

    // The greeting carries the device key, so it is built and sent only after the handshake has
    // verified the peer.
    Hello hello;
    hello.key = profile.key;
    hello.role = profile.role;
    hello.release = std::move(release);
    hello.action = std::move(action);
    auto sent = co_await write_control_message(link, hello_json(hello));
    if (!sent) co_return std::unexpected(std::move(sent).error());
    co_return std::move(link);
}

}  // namespace

asio::awaitable<Result<DroskLink>> connect_drosk(Action action, const Profile& profile, std::string release) {
    co_return co_await connect_inner(std::move(action), profile, std::move(release));
}

// The limit covers the whole of connect_inner, from resolving to writing the greeting. Errors
// other than a timeout pass through unchanged.
asio::awaitable<Result<DroskLink>> drosk_connect_timeout(Action action, const Profile& profile, std::string release,
                                                         std::chrono::steady_clock::duration limit) {
    auto r = co_await with_timeout(connect_inner(std::move(action), profile, std::move(release)), limit);
    if (!r && is_timeout(r.error())) co_return fail("Vorn Drosk timed out");
    co_return r;
}

// The two limits run one after the other: with 10 s and 6 s a call can wait about 16 s. The reply
// limit starts once the greeting has been written.
asio::awaitable<Status> drosk_request(const Profile& profile, Action action,
                                      std::chrono::steady_clock::duration connect_limit,
                                      std::chrono::steady_clock::duration reply_limit) {
    auto link = co_await drosk_connect_timeout(std::move(action), profile, std::string(kReleaseVersionText),
                                               connect_limit);
    if (!link) co_return std::unexpected(std::move(link).error());
    auto reply = co_await with_timeout(read_control_message(*link, parse_drosk_reply), reply_limit);
    std::error_code ignored;
    // Closes the TCP socket directly, without a TLS shutdown exchange, before the reply is judged,
    // so success and failure both leave it closed.
    link->lowest_layer().close(ignored);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    // Waiting and a match are well-formed replies but no answer to a single request, so they fall
    // through to the last error.
    if (std::holds_alternative<DroskReply::Ok>(reply->value)) co_return Status{};
    if (auto* refused = std::get_if<DroskReply::Refused>(&reply->value)) co_return fail(refused->text);
    co_return fail("Invalid Drosk reply");
}

// Leaves the link open and sets no time limit of its own. A failed first read, or a first reply
// other than Waiting, is returned at once; a second Waiting is returned as it is, since there is
// no loop.
asio::awaitable<Result<DroskReply>> drosk_wait_match(DroskLink& link) {
    auto first = co_await read_control_message(link, parse_drosk_reply);
    if (!first || !std::holds_alternative<DroskReply::Waiting>(first->value)) co_return first;
    co_return co_await read_control_message(link, parse_drosk_reply);
}

}  // namespace tarnvex
