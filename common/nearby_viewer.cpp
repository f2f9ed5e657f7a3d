/*
 * The viewer's half of a connection: it builds a client TLS context, connects, completes the
 * handshake and proves knowledge of the password with SPAKE2. viewer_connect runs the first three
 * steps and returns a ready stream, on which viewer_pair then works. The handshake accepts any
 * host certificate, so the host is proven only once viewer_pair succeeds.
 */
#include "common/nearby_viewer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/nearby_pairing.h"
#include "common/spake2.h"

namespace tarnvex {

// By default only the hybrid group is offered, so a host set to standard TLS refuses these options
// until groups is changed.
ViewerOptions::ViewerOptions()
    : groups(kHybridGroup), protocols(kNearbyProtocols.begin(), kNearbyProtocols.end()) {}

ViewerPairing::ViewerPairing() : received_pb(false), received_cb(false) {}

Result<SharedTlsConfig> viewer_tls_config(const ViewerOptions& options) {
    ERR_clear_error();
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) return fail(openssl_error("Cannot create the TLS configuration"));
    // Owns the context from here on, so the early returns below release it.
    auto config = std::make_shared<const TlsConfig>(raw);
    if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        return fail(openssl_error("Cannot restrict the TLS version"));
    if (SSL_CTX_set1_groups_list(raw, options.groups.c_str()) != 1)
        return fail(openssl_error("Cannot set the key-exchange groups " + options.groups));
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    if (!options.protocols.empty()) {
        std::vector<unsigned char> wire;
        for (const auto& p : options.protocols) {
            // The length is sent as one byte, which limits a label to 255 characters, and the
            // protocol allows no empty label.
            if (p.empty() || p.size() > 255) return fail("Invalid protocol label");
            // "tarnvex-nearby/5" becomes the byte 16 followed by its 16 characters, so the four
            // default labels take 68 bytes.
            wire.push_back(static_cast<unsigned char>(p.size()));
            wire.insert(wire.end(), p.begin(), p.end());
        }
        // This call alone returns 0 on success.
        if (SSL_CTX_set_alpn_protos(raw, wire.data(), static_cast<unsigned int>(wire.size())) != 0)
            return fail(openssl_error("Cannot set the protocol labels"));
    }
    return config;
}

asio::awaitable<Result<NearbyStream>> viewer_handshake(asio::ip::tcp::socket socket, SharedTlsConfig config) {
    auto made = make_tls_stream(std::move(socket), *config);
    if (!made) co_return std::unexpected(std::move(made).error());
    NearbyStream stream = std::move(*made);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (ec) co_return std::unexpected(with_context(asio_error(ec), "TLS handshake failed"));
    co_return std::move(stream);
}

asio::awaitable<Result<NearbyStream>> viewer_connect(asio::ip::tcp::endpoint host, ViewerOptions options) {
    // Done before connecting, so bad options fail without any network traffic.
    auto config = viewer_tls_config(options);
    if (!config) co_return std::unexpected(std::move(config).error());
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(host, use_nothrow);
    if (ec) co_return std::unexpected(with_context(asio_error(ec), "Cannot connect to the host"));
    co_return co_await viewer_handshake(std::move(socket), std::move(*config));
}

// The viewer speaks first in both rounds: its share, the host's share, its confirmation, the
// host's confirmation. The host must read and write in the matching order, or both ends would wait
// for each other.
asio::awaitable<ViewerPairing> viewer_pair(NearbyStream& stream, SecretString password) {
    ViewerPairing out;
    // Moves out the whole result and not just the error, so the caller still sees how far a failed
    // pairing got.
    auto fail_with = [&out](Error e) {
        out.status = std::unexpected(std::move(e));
        return std::move(out);
    };
    // Feeds this TLS session into the key exchange. Ends that sit on two different sessions have
    // different bindings, so their confirmations do not match even with the right password.
    auto binding = export_channel_binding(stream);
    if (!binding) co_return fail_with(std::move(binding).error());
    auto w = password_scalar(password.view());
    if (!w) co_return fail_with(std::move(w).error());
    auto spake = Spake2::start(Spake2::Role::A, kViewerIdentity, kHostIdentity, w->span(), binding->span());
    if (!spake) co_return fail_with(std::move(spake).error());

    auto sent = co_await write_exactly(stream, spake->share());
    if (!sent) co_return fail_with(std::move(sent).error());
    std::array<std::uint8_t, kSpake2ShareSize> pb{};
    auto got = co_await read_exactly(stream, pb);
    if (!got) co_return fail_with(std::move(got).error());
    // Set before finish, so a share that arrived but was rejected is still reported as received.
    out.received_pb = true;
    out.pb.assign(pb.begin(), pb.end());
    auto finished = spake->finish(pb);
    if (!finished) co_return fail_with(std::move(finished).error());
    sent = co_await write_exactly(stream, spake->confirmation());
    if (!sent) co_return fail_with(std::move(sent).error());
    std::array<std::uint8_t, kSpake2ConfirmationSize> cb{};
    got = co_await read_exactly(stream, cb);
    if (!got) co_return fail_with(std::move(got).error());
    out.received_cb = true;
    // A received confirmation proves nothing until this check passes.
    auto verified = spake->verify_peer(cb);
    if (!verified) co_return fail_with(std::move(verified).error());
    co_return out;
}

}  // namespace tarnvex
