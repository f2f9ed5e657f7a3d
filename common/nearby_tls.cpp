/*
 * Builds the host's TLS context around a certificate made on the spot, wraps sockets in it, and
 * reads back what a handshake agreed on. select_protocol picks a label during the handshake;
 * protocol_generation later turns that label into a number, on which modern, extended and
 * export_resume_key rest. The query and export functions therefore need a finished handshake.
 * Failures collect OpenSSL's error queue through openssl_error.
 */
#include "common/nearby_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

namespace tarnvex {

namespace {

// Goes into the certificate as its DNS name. The .invalid domain is reserved and never resolves to
// a real host.
constexpr std::string_view kPlaceholderName = "nearby.invalid";
// Both ends must export with the same label; another label gives a different key from the same
// session.
constexpr std::string_view kResumeLabel = "EXPORTER-tarnvex-nearby-resume-v2";
constexpr std::string_view kChannelBindingLabel = "EXPORTER-Channel-Binding";

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// Folds only A to Z, whatever the locale. It lets "x25519", as OpenSSL may report it, match the
// constant "X25519".
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The first of the host's labels that the client also offers; a client that offers labels but
// none of these is refused with no_application_protocol rather than silently left without one.
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    // The host's labels form the outer loop, so its order wins over the client's. An offer of /2
    // then /5 gives /5.
    for (std::string_view want : kNearbyProtocols) {
        unsigned int i = 0;
        while (i < inlen) {
            unsigned int n = in[i];
            // Each entry is a length byte followed by that many characters. With 3 bytes in all
            // and a first length of 5, 0 + 1 + 5 exceeds 3 and the handshake is refused before
            // anything past the end is read.
            if (i + 1 + n > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
            // A match is returned as a pointer into the client's list, not as a copy.
            if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(n);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + n;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The ok chain skips the remaining steps after the first failure, so one error return at the end
// covers them all.
Result<std::pair<Pkey, Cert>> make_certificate() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) return fail(openssl_error("Cannot generate the TLS key"));
    Cert cert(X509_new());
    if (!cert) return fail(openssl_error("Cannot create the TLS certificate"));
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1;
    ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1;
    // A window far wider than any session: from 1975 to 4096.
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1;
    // The year 4096 is beyond what the two-digit UTCTime form can hold, so it is stored as
    // GeneralizedTime.
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1;
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Tarnvex Nearby"), -1, -1, 0) == 1;
    // Issuer and subject are the same name because the certificate is signed with its own key.
    ok = ok && X509_set_issuer_name(cert.get(), name) == 1;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    if (ok) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        GENERAL_NAME* dns = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ok = names && dns && text &&
             ASN1_STRING_set(text, kPlaceholderName.data(), static_cast<int>(kPlaceholderName.size())) == 1;
        if (ok) {
            // From here dns owns text, and after a successful push names owns dns. Setting each
            // pointer to null keeps the frees below from releasing it twice; if the push fails,
            // dns is still freed on its own.
            GENERAL_NAME_set0_value(dns, GEN_DNS, text);
            text = nullptr;
            ok = sk_GENERAL_NAME_push(names, dns) > 0;
            if (ok) dns = nullptr;
        }
        // Encodes the names into the certificate, so the list remains ours to free.
        ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
        ASN1_IA5STRING_free(text);
        GENERAL_NAME_free(dns);
        GENERAL_NAMES_free(names);
    }
    // Signing comes last because the signature covers all the fields set above. It returns the
    // signature's length, hence the test for more than 0 and not for 1.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return fail(openssl_error("Cannot create the TLS certificate"));
    return std::pair{std::move(key), std::move(cert)};
}

}  // namespace

// Drops only this object's reference. Streams still open hold their own, so they may outlive the
// configuration.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// Empties the queue, oldest error first. Callers clear it before they begin, or leftovers from
// unrelated calls would show up as causes.
Error openssl_error(std::string message) {
    Error e = make_error(std::move(message));
    char text[256];
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof text);
        e.causes.emplace_back(text);
    }
    return e;
}

Result<SharedTlsConfig> nearby_tls_config(bool standard_tls) {
    ERR_clear_error();
    auto [key, cert] = TX_TRY(make_certificate());
    Ctx ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return fail(openssl_error("Cannot create the TLS configuration"));
    // The library wants a null-terminated string, which a string_view does not promise.
    std::string group(standard_tls ? kStandardGroup : kHybridGroup);
    if (SSL_CTX_set1_groups_list(ctx.get(), group.c_str()) != 1)
        return fail(openssl_error("Cannot set the key-exchange group " + group));
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
        return fail(openssl_error("Cannot restrict the TLS version"));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // The context takes its own references to both, so key and cert can be released when this
    // function returns.
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
        return fail(openssl_error("Cannot install the TLS certificate"));
    // OpenSSL calls this only when the client offers labels. A client without any still connects
    // and counts as generation 1.
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_protocol, nullptr);
    // Nothing of a session is kept or resumed.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // In TLS 1.3 the option above only changes the kind of ticket; a count of zero is what stops
    // them being sent.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    return std::make_shared<const TlsConfig>(ctx.release());
}

// The stream takes ownership of the SSL object. If that object cannot be made, the socket is
// closed as the parameter goes away.
Result<NearbyStream> make_tls_stream(asio::ip::tcp::socket socket, const TlsConfig& config) {
    SSL* ssl = SSL_new(config.native());
    if (!ssl) return fail(openssl_error("Cannot start TLS"));
    return NearbyStream(std::move(socket), ssl);
}

std::optional<std::string> negotiated_protocol(NearbyStream& stream) {
    const unsigned char* data = nullptr;
    unsigned int size = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &data, &size);
    // The label is not null-terminated, so it is copied by its length.
    if (!data || size == 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), size);
}

int protocol_generation(NearbyStream& stream) {
    auto label = negotiated_protocol(stream);
    if (!label) return 1;
    // Position gives the generation: index 0 is 5 and index 3 is 2. Adding or reordering labels
    // changes every number unless the 5 is adjusted too.
    for (std::size_t i = 0; i < kNearbyProtocols.size(); ++i)
        if (*label == kNearbyProtocols[i]) return static_cast<int>(5 - i);
    return 1;
}

bool modern(NearbyStream& stream) { return protocol_generation(stream) >= 3; }
bool extended(NearbyStream& stream) { return protocol_generation(stream) >= 2; }
bool is_generation5(NearbyStream& stream) { return protocol_generation(stream) == 5; }
bool adaptive_allowed(NearbyStream& stream) { return protocol_generation(stream) >= 4; }

std::string negotiated_group(NearbyStream& stream) {
    const char* name = SSL_get0_group_name(stream.native_handle());
    return name ? std::string(name) : std::string();
}

bool is_nearby_group(std::string_view name) {
    return equal_ignoring_case(name, kHybridGroup) || equal_ignoring_case(name, kStandardGroup);
}

// The last argument says that no context is given, which TLS 1.3 treats the same as an empty one.
Result<SecretBytes> export_keying_material(NearbyStream& stream, std::string_view label, std::size_t size) {
    SecretBytes out(size);
    ERR_clear_error();
    if (SSL_export_keying_material(stream.native_handle(), out.data(), out.size(), label.data(), label.size(),
                                   nullptr, 0, 0) != 1)
        return fail(openssl_error("TLS exporter failed"));
    return out;
}

Result<SecretBytes> export_channel_binding(NearbyStream& stream) {
    return export_keying_material(stream, kChannelBindingLabel, 32);
}

Result<SecretBytes> export_resume_key(NearbyStream& stream) {
    // Generation 1 has no exchange for remembering a viewer, so it gets no key.
    if (!extended(stream)) return fail(condition_failed("the stream is of an extended generation"));
    return export_keying_material(stream, kResumeLabel, 32);
}

}  // namespace tarnvex
