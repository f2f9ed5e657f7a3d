/*
 * Runs the host's half of the pairing as one coroutine: a TLS server handshake, checks of what it
 * settled, then a SPAKE2 exchange that takes in a channel binding exported from that same TLS
 * session. Shares and then confirmations cross in strict turns, and the viewer writes first each
 * time. The stream stays a local until the last write succeeds, so an earlier exit destroys it and
 * hands the caller only an error.
 */
#include "common/nearby_pairing.h"

#include <openssl/ssl.h>

namespace tarnvex {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool valid_pairing_password(std::string_view password) {
    // The length picks the alphabet: "3141592a" has 8 characters and fails, although each is a
    // hexadecimal digit.
    if (password.size() == 8) {
        for (char c : password)
            if (!is_digit(c)) return false;
        return true;
    }
    if (password.size() == 64) {
        for (char c : password)
            if (!is_hex_digit(c)) return false;
        return true;
    }
    return false;
}

Result<SecretBytes> password_scalar(std::string_view password) {
    return spake2_password_scalar({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
}

asio::awaitable<Result<NearbyStream>> pair_viewer(asio::ip::tcp::socket socket, SharedTlsConfig config,
                                                  SecretString password) {
    auto made = make_tls_stream(std::move(socket), *config);
    if (!made) co_return std::unexpected(std::move(made).error());
    NearbyStream stream = std::move(*made);

    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
    if (ec) co_return std::unexpected(with_context(asio_error(ec), "TLS handshake failed"));
    if (SSL_version(stream.native_handle()) != TLS1_3_VERSION) co_return std::unexpected(make_error("TLS 1.3 required"));
    if (!is_nearby_group(negotiated_group(stream))) co_return std::unexpected(make_error("Unsupported Quenmark group"));
    // A length other than 8 counts as a resume, which needs an extended stream. This comes before
    // the format check, so without an extended stream a password of 7 digits gets this error, not
    // the one about digits.
    if (password.view().size() != 8 && !extended(stream))
        co_return std::unexpected(make_error("Update both Macs to resume a pairing"));
    auto binding = export_channel_binding(stream);
    if (!binding) co_return std::unexpected(std::move(binding).error());
    if (!valid_pairing_password(password.view())) co_return std::unexpected(make_error("Expected eight digits"));
    auto w = password_scalar(password.view());
    if (!w) co_return std::unexpected(std::move(w).error());

    std::array<std::uint8_t, kSpake2ShareSize> pa{};
    auto got = co_await read_exactly(stream, pa);
    if (!got) co_return std::unexpected(std::move(got).error());
    auto spake = Spake2::start(Spake2::Role::B, kViewerIdentity, kHostIdentity, w->span(), binding->span());
    if (!spake) co_return std::unexpected(std::move(spake).error());
    auto finished = spake->finish(pa);
    if (!finished) co_return std::unexpected(std::move(finished).error());
    auto sent = co_await write_exactly(stream, spake->share());
    if (!sent) co_return std::unexpected(std::move(sent).error());
    std::array<std::uint8_t, kSpake2ConfirmationSize> ca{};
    got = co_await read_exactly(stream, ca);
    if (!got) co_return std::unexpected(std::move(got).error());
    // The host checks the viewer's confirmation before sending its own, so a viewer with the wrong
    // code receives a share but no confirmation.
    auto verified = spake->verify_peer(ca);
    if (!verified) co_return std::unexpected(std::move(verified).error());
    sent = co_await write_exactly(stream, spake->confirmation());
    if (!sent) co_return std::unexpected(std::move(sent).error());
    co_return std::move(stream);
}

}  // namespace tarnvex
