// TLS 1.3 of every Nearby connection: the host's server configuration, the protocol labels
// offered by ALPN and the generations derived from them, and the keying-material exporters
// that bind the pairing and the remembered viewer to one TLS session.
//
// The host is always the TLS server and the viewer always the client; the handshake itself
// proves nothing about the peer, the pairing that follows does.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

// A TLS stream over TCP, either end.
using NearbyStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The host's labels, in its order of preference, and the generation each one gives.
inline constexpr std::array<std::string_view, 4> kNearbyProtocols = {
    "tarnvex-nearby/5", "tarnvex-nearby/4", "tarnvex-nearby/3", "tarnvex-nearby/2"};

inline constexpr std::string_view kHybridGroup = "X25519MLKEM768";
inline constexpr std::string_view kStandardGroup = "X25519";

// An immutable TLS context shared by every connection made with it.
class TlsConfig {
public:
    explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    SSL_CTX* native() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};
using SharedTlsConfig = std::shared_ptr<const TlsConfig>;

// The host's server configuration: a fresh P-256 key and self-signed certificate, the one
// key-exchange group (X25519 with standard_tls, else X25519MLKEM768 alone), TLS 1.3 only, no
// client certificate, the four labels, no session tickets.
Result<SharedTlsConfig> nearby_tls_config(bool standard_tls);

// A TLS stream on a connected socket; the SSL object keeps its own reference to the context.
Result<NearbyStream> make_tls_stream(asio::ip::tcp::socket socket, const TlsConfig& config);

// The label the handshake negotiated, if any.
std::optional<std::string> negotiated_protocol(NearbyStream& stream);
// 1 when no label was negotiated, else 2 to 5.
int protocol_generation(NearbyStream& stream);
bool modern(NearbyStream& stream);          // generation 3 or later
bool extended(NearbyStream& stream);        // generation 2 or later (any label)
bool is_generation5(NearbyStream& stream);  // generation 5
bool adaptive_allowed(NearbyStream& stream);  // generation 4 or 5

// The negotiated key-exchange group by name ("X25519MLKEM768", "x25519", ...); empty if none.
std::string negotiated_group(NearbyStream& stream);
// The group name is the hybrid or the plain X25519 group (names compared ignoring case).
bool is_nearby_group(std::string_view name);

// The TLS 1.3 exporter (RFC 8446, 7.5) with an empty context, or the library's error.
Result<SecretBytes> export_keying_material(NearbyStream& stream, std::string_view label, std::size_t size);
// The RFC 9266 channel binding: "EXPORTER-Channel-Binding", 32 bytes.
Result<SecretBytes> export_channel_binding(NearbyStream& stream);
// The resume secret of a remembered viewer; only on an extended stream.
Result<SecretBytes> export_resume_key(NearbyStream& stream);

// The current thread's OpenSSL error queue as an error under the given message.
Error openssl_error(std::string message);

}  // namespace tarnvex
