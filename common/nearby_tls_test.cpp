/*
 * Checks the TLS layer by running real handshakes over a loopback connection. The handshake
 * helpers run host and viewer as two coroutines on one loop and keep both results, so a test can
 * examine either end after success or refusal. The tests cover groups, labels and generations, the
 * exporters, and the generated certificate. Apart from the last, each works through the handshake
 * helpers with varied ViewerOptions.
 */
#include "common/nearby_tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tests/support/nearby_loopback.h"

namespace tarnvex {
namespace {

using test::Loopback;

// Both ends of one TLS handshake between the host configuration and a viewer.
struct Handshake {
    // Declared first and so destroyed last, after the streams that were opened on it.
    std::unique_ptr<Loopback> loop = std::make_unique<Loopback>();
    // The optional tells whether the coroutine finished, and the Result inside it whether its
    // handshake succeeded. Tests check the two in that order.
    std::optional<Result<NearbyStream>> host;
    std::optional<Result<NearbyStream>> viewer;
};

// The configuration is held by value so that it lives as long as the coroutine. The pointers must
// stay valid until the loop has run.
asio::awaitable<void> host_side(Loopback* loop, SharedTlsConfig config, std::optional<Result<NearbyStream>>* out) {
    out->emplace(co_await test::accept_tls(loop->acceptor(), std::move(config)));
}

asio::awaitable<void> viewer_side(asio::ip::tcp::endpoint host, ViewerOptions options,
                                  std::optional<Result<NearbyStream>>* out) {
    out->emplace(co_await viewer_connect(host, std::move(options)));
}

// The object is on the heap because both coroutines write through addresses inside it, and these
// stay the same when it is returned.
std::unique_ptr<Handshake> handshake(SharedTlsConfig config, ViewerOptions options) {
    auto h = std::make_unique<Handshake>();
    h->loop->spawn(host_side(h->loop.get(), std::move(config), &h->host));
    h->loop->spawn(viewer_side(h->loop->endpoint(), std::move(options), &h->viewer));
    // Both ends are spawned before this call because each waits for the other's messages; run one
    // at a time, neither could finish.
    h->loop->run();
    return h;
}

// Makes a new host configuration for each call, so two handshakes made this way never share a
// certificate.
std::unique_ptr<Handshake> handshake(bool standard_tls, ViewerOptions options) {
    auto config = nearby_tls_config(standard_tls);
    EXPECT_TRUE(config) << (config ? "" : flatten(config.error()));
    return handshake(*config, std::move(options));
}

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The host accepts one group whatever the viewer prefers. A list with the other group first still
// ends on the host's group, and a list without it must fail.
TEST(NearbyTls, OffersExactlyTheOneConfiguredGroup) {
    struct Case {
        bool standard_tls;
        const char* viewer_groups;
        const char* negotiated;  // nullptr: the handshake fails
    } cases[] = {
        {false, "X25519MLKEM768", "x25519mlkem768"},
        {false, "X25519", nullptr},
        {false, "X25519:X25519MLKEM768", "x25519mlkem768"},
        {true, "X25519", "x25519"},
        {true, "X25519MLKEM768", nullptr},
        {true, "X25519MLKEM768:X25519", "x25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.standard_tls ? "standard " : "hybrid ") + c.viewer_groups);
        ViewerOptions options;
        options.groups = c.viewer_groups;
        auto h = handshake(c.standard_tls, options);
        ASSERT_TRUE(h->host && h->viewer);
        if (!c.negotiated) {
            // A refusal has to reach both ends, not only the one that found the mismatch.
            EXPECT_FALSE(*h->host);
            EXPECT_FALSE(*h->viewer);
            continue;
        }
        ASSERT_TRUE(*h->host) << flatten(h->host->error());
        ASSERT_TRUE(*h->viewer) << flatten(h->viewer->error());
        // Compared in lower case, so the result does not depend on how the library spells the
        // name.
        EXPECT_EQ(lower(negotiated_group(**h->host)), c.negotiated);
        EXPECT_TRUE(is_nearby_group(negotiated_group(**h->host)));
        EXPECT_EQ(SSL_version((*h->host)->native_handle()), TLS1_3_VERSION);
    }
}

// The first two cases offer the same labels in opposite order and both give 5, which shows that
// the host's order decides. "h2" is passed over when a known label follows, but with only unknown
// labels the handshake is refused.
TEST(NearbyTls, NegotiatesTheHostsPreferredLabel) {
    struct Case {
        std::vector<std::string> offered;
        int generation;  // 0: refused during the handshake
    } cases[] = {
        {{"tarnvex-nearby/2", "tarnvex-nearby/5"}, 5},
        {{"tarnvex-nearby/5", "tarnvex-nearby/2"}, 5},
        {{"tarnvex-nearby/4", "tarnvex-nearby/3"}, 4},
        {{"tarnvex-nearby/3"}, 3},
        {{"h2", "tarnvex-nearby/2"}, 2},
        {{}, 1},
        {{"h2", "tarnvex-nearby/6"}, 0},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& p : c.offered) name += p + " ";
        SCOPED_TRACE("offered: " + name);
        ViewerOptions options;
        // An empty list makes the viewer send no label extension at all. That is accepted as
        // generation 1, unlike a list without a match.
        options.protocols = c.offered;
        auto h = handshake(false, options);
        ASSERT_TRUE(h->host && h->viewer);
        if (c.generation == 0) {
            ASSERT_FALSE(*h->viewer);
            // The viewer knows the reason only from the host's alert, so this text shows that the
            // right alert was sent.
            EXPECT_NE(flatten(h->viewer->error()).find("no application protocol"), std::string::npos)
                << flatten(h->viewer->error());
            EXPECT_FALSE(*h->host);
            continue;
        }
        ASSERT_TRUE(*h->host) << flatten(h->host->error());
        ASSERT_TRUE(*h->viewer) << flatten(h->viewer->error());
        // Each end works out the generation from its own stream, and the two must agree.
        for (NearbyStream* s : {&**h->host, &**h->viewer}) {
            EXPECT_EQ(protocol_generation(*s), c.generation);
            EXPECT_EQ(modern(*s), c.generation >= 3);
            EXPECT_EQ(extended(*s), c.generation >= 2);
            EXPECT_EQ(adaptive_allowed(*s), c.generation >= 4);
            EXPECT_EQ(is_generation5(*s), c.generation == 5);
            EXPECT_EQ(negotiated_protocol(*s).has_value(), c.generation >= 2);
        }
        // The key is available from generation 2 on. Generation 1 is refused by the check in
        // export_resume_key, before OpenSSL is asked.
        auto key = export_resume_key(**h->host);
        if (c.generation == 1) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().message, "Condition failed: the stream is of an extended generation");
        } else {
            EXPECT_TRUE(key);
        }
    }
}

TEST(NearbyTls, ExportersAgreeOnBothEndsAndDifferBetweenSessions) {
    std::vector<std::vector<std::uint8_t>> keys;
    // Two separate handshakes provide the keys that are compared after the loop.
    for (int i = 0; i < 2; ++i) {
        auto h = handshake(false, ViewerOptions{});
        ASSERT_TRUE(h->host && *h->host && h->viewer && *h->viewer);
        auto host_key = export_resume_key(**h->host);
        auto viewer_key = export_resume_key(**h->viewer);
        ASSERT_TRUE(host_key && viewer_key);
        // The size is checked first because std::equal takes its length from the host's key alone.
        ASSERT_EQ(host_key->size(), 32u);
        EXPECT_TRUE(std::equal(host_key->span().begin(), host_key->span().end(), viewer_key->span().begin()));
        auto host_cb = export_channel_binding(**h->host);
        auto viewer_cb = export_channel_binding(**h->viewer);
        ASSERT_TRUE(host_cb && viewer_cb);
        ASSERT_EQ(host_cb->size(), 32u);
        EXPECT_TRUE(std::equal(host_cb->span().begin(), host_cb->span().end(), viewer_cb->span().begin()));
        // Same session but another label, so the two exports must differ.
        EXPECT_FALSE(std::equal(host_cb->span().begin(), host_cb->span().end(), host_key->span().begin()));
        // Copied out because the key and its handshake end with this pass of the loop.
        keys.emplace_back(host_key->span().begin(), host_key->span().end());
    }
    EXPECT_NE(keys[0], keys[1]);
}

std::vector<std::uint8_t> der_of(X509* cert) {
    unsigned char* der = nullptr;
    // With a null pointer, OpenSSL allocates the buffer and the caller frees it. A negative length
    // means failure and gives an empty vector.
    int n = i2d_X509(cert, &der);
    std::vector<std::uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

TEST(NearbyTls, EachConfigurationHasItsOwnKeyAndCertificate) {
    auto a = nearby_tls_config(false);
    auto b = nearby_tls_config(true);
    ASSERT_TRUE(a && b);
    // Borrowed from the context, so valid only while a and b are alive.
    X509* ca = SSL_CTX_get0_certificate((*a)->native());
    X509* cb = SSL_CTX_get0_certificate((*b)->native());
    ASSERT_TRUE(ca && cb);
    EXPECT_NE(der_of(ca), der_of(cb));
    // Only 1 means equal; 0 and negative results both count as different.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca), X509_get0_pubkey(cb)), 1);

    EVP_PKEY* key = X509_get0_pubkey(ca);
    char curve[64] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(key, curve, sizeof curve, nullptr), 1);
    // OpenSSL's own name for the curve requested as "P-256".
    EXPECT_STREQ(curve, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(ca), NID_ecdsa_with_SHA256);
    // Verifying with the certificate's own public key proves that it is self-signed.
    EXPECT_EQ(X509_verify(ca, key), 1);

    // Returns a newly allocated list, which is freed once the name has been copied into dns.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ca, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_DNS);
    std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                    ASN1_STRING_length(name->d.dNSName));
    GENERAL_NAMES_free(names);
    // "nearby.invalid" has 6 + 1 + 7 = 14 characters, so a terminator or a cut-off name would be
    // noticed.
    EXPECT_EQ(dns.size(), 14u);
    EXPECT_TRUE(dns.ends_with(".invalid")) << dns;

    EXPECT_EQ(SSL_CTX_get_min_proto_version((*a)->native()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version((*a)->native()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode((*a)->native()), SSL_VERIFY_NONE);
}

}  // namespace
}  // namespace tarnvex
