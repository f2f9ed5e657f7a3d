/*
 * Runs one side of a SPAKE2 exchange on P-256 with OpenSSL. start reduces the password scalar,
 * takes a secret scalar and builds the share for the peer. finish removes the blinding from the
 * peer's share, hashes the transcript and derives the shared key and both confirmations, after
 * which verify_peer can check what the peer sent. One State object carries the values between
 * these calls, so the results stay empty until finish succeeds. The confirmations match only if
 * both sides used the same identities, password scalar and associated data.
 */
#include "common/spake2.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <string>

#include "common/helpers.h"

namespace tarnvex {

namespace {

// The suite's fixed points M and N for P-256, uncompressed.
constexpr std::string_view kM =
    "04886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f"
    "5ff355163e43ce224e0b0e65ff02ac8e5c7be09419c785e0ca547d55a12e2d20";
// Blinds side B's share as kM blinds side A's; finish takes off the constant of the opposite side.
constexpr std::string_view kN =
    "04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"
    "07d60aa6bfade45008a636337f5168c64d9bd36034808cd564490b1e656edbe7";
// Label that starts the HKDF info, in front of the associated data.
constexpr std::string_view kConfirmationKeys = "ConfirmationKeys";

struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
// Wipes the coordinates before freeing, since points such as the blinding and K are derived from
// secrets.
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
// Wipes the number before freeing; the password scalar and the secret scalar are held this way.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Error crypto_failed(std::string_view what) { return make_error("SPAKE2 " + std::string(what) + " failed"); }

// Turns an encoded share into a point on the curve. The size is tested before the first byte is
// read, so an empty span is refused without being touched. All refusals of the input give the same
// message, while a failed allocation gives another.
Result<Point> decode_point(const EC_GROUP* group, std::span<const std::uint8_t> bytes, BN_CTX* ctx) {
    // Only the uncompressed form: the library would also take compressed and hybrid encodings.
    if (bytes.size() != kSpake2ShareSize || bytes[0] != 0x04) return fail("Invalid SPAKE2 share");
    Point p(EC_POINT_new(group));
    if (!p) return fail(crypto_failed("point allocation"));
    // This call also checks the curve equation, so 65 bytes with the right prefix but unrelated
    // coordinates fail here.
    if (EC_POINT_oct2point(group, p.get(), bytes.data(), bytes.size(), ctx) != 1) return fail("Invalid SPAKE2 share");
    if (EC_POINT_is_at_infinity(group, p.get()) == 1) return fail("Invalid SPAKE2 share");
    return p;
}

Result<Point> constant_point(const EC_GROUP* group, std::string_view hex, BN_CTX* ctx) {
    auto bytes = decode_hex(hex);
    if (!bytes) return fail(crypto_failed("constant"));
    return decode_point(group, *bytes, ctx);
}

// out must have room for kSpake2ShareSize bytes. The library returns the number of bytes written,
// or 0 on failure, so one comparison covers both.
Status encode_point(const EC_GROUP* group, const EC_POINT* p, std::uint8_t* out, BN_CTX* ctx) {
    if (EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out, kSpake2ShareSize, ctx) != kSpake2ShareSize)
        return fail(crypto_failed("point encoding"));
    return {};
}

// Puts the length in front of the value as eight bytes, lowest first, so neighbouring fields
// cannot be split in two ways. "server" becomes 06, seven zero bytes and the six letters; an empty
// value still adds eight zero bytes.
void append_field(SecretBytes& tt, std::span<const std::uint8_t> value) {
    std::uint8_t len[8];
    std::uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    tt.append(len);
    tt.append(value);
}

// Only a view: the characters must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<SecretBytes> sha(const EVP_MD* md, std::span<const std::uint8_t> data) {
    // Sized by the digest: 64 bytes for SHA-512, 32 for SHA-256.
    SecretBytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1 || n != out.size())
        return fail(crypto_failed("hash"));
    return out;
}

// Runs HKDF with extract and expand in one call. No salt is set, so HKDF falls back to its default
// of zero bytes.
Result<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::size_t size) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return fail(crypto_failed("key derivation"));
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the algorithm, so this one can go at once, before the
    // failure test.
    EVP_KDF_free(kdf);
    if (!kctx) return fail(crypto_failed("key derivation"));
    // A writable array because the parameter constructor takes a non-const pointer; the length 0
    // given with it means the string is measured up to its terminator.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    SecretBytes out(size);
    int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
    // Freed before the result is looked at, so success and failure both release it.
    EVP_KDF_CTX_free(kctx);
    if (ok != 1) return fail(crypto_failed("key derivation"));
    return out;
}

Result<SecretBytes> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    SecretBytes out(32);
    std::size_t n = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(), data.size(),
                   out.data(), out.size(), &n) ||
        n != out.size())
        return fail(crypto_failed("MAC"));
    return out;
}

}  // namespace

// What one exchange keeps between calls. It sits behind a pointer, which keeps OpenSSL out of the
// header and makes moving a Spake2 a pointer move; a moved-from object has no state and must not
// be called.
struct Spake2::State {
    Role role = Role::A;
    std::string id_a;
    std::string id_b;
    SecretBytes w;  // 32 bytes big-endian
    SecretBytes aad;
    Group group;
    BnCtx ctx;
    Bn w_bn;
    // Secret; needed by finish and wiped once that succeeds.
    Bn scalar;
    std::array<std::uint8_t, kSpake2ShareSize> share{};
    // Set as the results are stored, at the end of finish; verify_peer refuses everything before
    // that.
    bool finished = false;
    SecretBytes transcript;
    SecretBytes ke;
    SecretBytes own_confirmation;
    SecretBytes peer_confirmation;
};

// These members are defined here because destroying the pointer needs the complete State type.
Spake2::Spake2(std::unique_ptr<State> state) : state_(std::move(state)) {}
Spake2::Spake2(Spake2&&) noexcept = default;
Spake2& Spake2::operator=(Spake2&&) noexcept = default;
Spake2::~Spake2() = default;

Result<SecretBytes> spake2_password_scalar(std::span<const std::uint8_t> password) {
    // The 512-bit digest is about twice as long as the group order, so the remainder is very close
    // to evenly spread over the scalars.
    auto digest = TX_TRY(sha(EVP_sha512(), password));
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtx ctx(BN_CTX_secure_new());
    Bn wide(BN_secure_new());
    Bn w(BN_secure_new());
    if (!group || !ctx || !wide || !w) return fail(crypto_failed("password scalar"));
    SecretBytes out(kSpake2ScalarSize);
    // The padded conversion keeps leading zeros, so a small remainder still fills all 32 bytes. It
    // returns the length written, which is compared to catch a failure.
    if (!BN_bin2bn(digest.data(), static_cast<int>(digest.size()), wide.get()) ||
        BN_nnmod(w.get(), wide.get(), EC_GROUP_get0_order(group.get()), ctx.get()) != 1 ||
        BN_bn2binpad(w.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
        return fail(crypto_failed("password scalar"));
    return out;
}

// Computes scalar*G + w*M for side A, or scalar*G + w*N for side B. Each failure returns before a
// Spake2 exists, so a caller never holds a half-built exchange.
Result<Spake2> Spake2::start(Role role, std::string_view id_a, std::string_view id_b, std::span<const std::uint8_t> w,
                             std::span<const std::uint8_t> aad, std::optional<std::span<const std::uint8_t>> scalar) {
    if (w.size() != kSpake2ScalarSize) return fail(condition_failed("w is 32 bytes long", w.size(), kSpake2ScalarSize));
    auto s = std::make_unique<State>();
    s->role = role;
    s->id_a = std::string(id_a);
    s->id_b = std::string(id_b);
    s->aad = SecretBytes(aad);
    s->group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    s->ctx.reset(BN_CTX_secure_new());
    s->w_bn.reset(BN_secure_new());
    s->scalar.reset(BN_secure_new());
    if (!s->group || !s->ctx || !s->w_bn || !s->scalar) return fail(crypto_failed("set-up"));
    // Borrowed from the group, so it is not freed here and is valid only as long as the group.
    const BIGNUM* order = EC_GROUP_get0_order(s->group.get());

    // w in the transcript is the reduced value, padded to the length of the order.
    {
        Bn raw(BN_secure_new());
        if (!raw || !BN_bin2bn(w.data(), static_cast<int>(w.size()), raw.get()) ||
            BN_nnmod(s->w_bn.get(), raw.get(), order, s->ctx.get()) != 1)
            return fail(crypto_failed("set-up"));
        s->w = SecretBytes(kSpake2ScalarSize);
        if (BN_bn2binpad(s->w_bn.get(), s->w.data(), static_cast<int>(s->w.size())) != static_cast<int>(s->w.size()))
            return fail(crypto_failed("set-up"));
    }

    if (scalar) {
        // A given scalar bypasses the non-zero draw below, which lets a test build a share that is
        // nothing but blinding.
        if (scalar->size() != kSpake2ScalarSize || !BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), s->scalar.get()))
            return fail(crypto_failed("set-up"));
    } else {
        // The range runs from 0 to order - 1. Zero would leave the bare blinding as the share, so
        // it is drawn again.
        do {
            if (BN_priv_rand_range_ex(s->scalar.get(), order, 0, s->ctx.get()) != 1) return fail(crypto_failed("random scalar"));
        } while (BN_is_zero(s->scalar.get()));
    }

    auto blind = TX_TRY(constant_point(s->group.get(), role == Role::A ? kM : kN, s->ctx.get()));
    // Two single multiplications: the library's combined form is not constant-time.
    Point share(EC_POINT_new(s->group.get()));
    Point blinding(EC_POINT_new(s->group.get()));
    // The argument after the result multiplies the generator, the last pair multiplies a given
    // point; the null arguments pick one or the other. The sum of the two products is the share.
    if (!share || !blinding ||
        EC_POINT_mul(s->group.get(), share.get(), s->scalar.get(), nullptr, nullptr, s->ctx.get()) != 1 ||
        EC_POINT_mul(s->group.get(), blinding.get(), nullptr, blind.get(), s->w_bn.get(), s->ctx.get()) != 1 ||
        EC_POINT_add(s->group.get(), share.get(), share.get(), blinding.get(), s->ctx.get()) != 1)
        return fail(crypto_failed("share"));
    TX_TRY(encode_point(s->group.get(), share.get(), s->share.data(), s->ctx.get()));
    return Spake2(std::move(s));
}

// A view into the state, valid as long as that state lives; finish does not change it.
std::span<const std::uint8_t> Spake2::share() const { return state_->share; }

// Works in local variables and moves the results into the state only at the end, so an early
// failure leaves the exchange unfinished and the scalar intact.
Status Spake2::finish(std::span<const std::uint8_t> peer_share) {
    State& s = *state_;
    if (s.finished) return fail(condition_failed("SPAKE2 is finished once"));
    const EC_GROUP* group = s.group.get();
    auto peer = TX_TRY(decode_point(group, peer_share, s.ctx.get()));
    auto blind = TX_TRY(constant_point(group, s.role == Role::A ? kN : kM, s.ctx.get()));

    // K = scalar * (peer - w * blind); the cofactor of P-256 is 1.
    Point unblinded(EC_POINT_new(group));
    Point k(EC_POINT_new(group));
    // Forms w * blind, negates it, adds the peer's share and multiplies by the own scalar. For
    // side A with scalar x and a peer share y*G + w*N this leaves x*y*G, the same point side B
    // reaches.
    if (!unblinded || !k || EC_POINT_mul(group, unblinded.get(), nullptr, blind.get(), s.w_bn.get(), s.ctx.get()) != 1 ||
        EC_POINT_invert(group, unblinded.get(), s.ctx.get()) != 1 ||
        EC_POINT_add(group, unblinded.get(), peer.get(), unblinded.get(), s.ctx.get()) != 1 ||
        EC_POINT_mul(group, k.get(), nullptr, unblinded.get(), s.scalar.get(), s.ctx.get()) != 1)
        return fail(crypto_failed("key agreement"));
    // Happens when the peer's share is exactly w * blind: K would then be the same whatever this
    // side's scalar is.
    if (EC_POINT_is_at_infinity(group, k.get()) == 1) return fail("Invalid SPAKE2 share");
    SecretBytes k_bytes(kSpake2ShareSize);
    TX_TRY(encode_point(group, k.get(), k_bytes.data(), s.ctx.get()));

    // Ordered by role, not by whose share it is, so both sides hash the same bytes.
    std::span<const std::uint8_t> pa = s.role == Role::A ? std::span<const std::uint8_t>(s.share) : peer_share;
    std::span<const std::uint8_t> pb = s.role == Role::A ? peer_share : std::span<const std::uint8_t>(s.share);
    SecretBytes tt;
    append_field(tt, bytes_of(s.id_a));
    append_field(tt, bytes_of(s.id_b));
    append_field(tt, pa);
    append_field(tt, pb);
    append_field(tt, k_bytes.span());
    // With the identities "server" and "client" the transcript is 14 + 14 + 73 + 73 + 73 + 40 =
    // 287 bytes, each field counted with its eight-byte length.
    append_field(tt, s.w.span());

    auto hash = TX_TRY(sha(EVP_sha256(), tt.span()));
    // The digest is split in half: bytes 0 to 15 are the shared key, bytes 16 to 31 only feed the
    // confirmation keys.
    SecretBytes ke(hash.span().first(16));
    SecretBytes ka(hash.span().subspan(16, 16));
    SecretBytes info(bytes_of(kConfirmationKeys));
    // The associated data enters here and not in the transcript, so it changes the confirmations
    // but leaves the shared key as it was.
    info.append(s.aad.span());
    auto kc = TX_TRY(hkdf_sha256(ka.span(), info.span(), 32));
    // Each direction has its own half of kc, so a side cannot pass by sending back the
    // confirmation it received.
    auto ca = TX_TRY(hmac_sha256(kc.span().first(16), tt.span()));
    auto cb = TX_TRY(hmac_sha256(kc.span().subspan(16, 16), tt.span()));

    // Moved only now, because both MACs above still read the transcript.
    s.transcript = std::move(tt);
    s.ke = std::move(ke);
    s.own_confirmation = s.role == Role::A ? std::move(ca) : std::move(cb);
    s.peer_confirmation = s.role == Role::A ? std::move(cb) : std::move(ca);
    s.finished = true;
    // The secret scalar is no longer needed.
    BN_clear(s.scalar.get());
    return {};
}

std::span<const std::uint8_t> Spake2::confirmation() const { return state_->own_confirmation.span(); }

Status Spake2::verify_peer(std::span<const std::uint8_t> peer_confirmation) const {
    const State& s = *state_;
    // Before finish the expected value is empty and an empty input would match it, hence the first
    // test. The size test must come before the comparison, which reads the same number of bytes
    // from both buffers.
    if (!s.finished || peer_confirmation.size() != s.peer_confirmation.size() ||
        CRYPTO_memcmp(peer_confirmation.data(), s.peer_confirmation.data(), peer_confirmation.size()) != 0)
        return fail("SPAKE2 confirmation failed");
    return {};
}

std::span<const std::uint8_t> Spake2::transcript() const { return state_->transcript.span(); }
std::span<const std::uint8_t> Spake2::shared_key() const { return state_->ke.span(); }

}  // namespace tarnvex
