#include "host/src/nearby_store.h"

#include <openssl/evp.h>

#include <new>

#include "host/src/console.h"
#include "host/src/nearby_session.h"
#include "host/src/state_dir.h"

namespace tarnvex {

namespace {

constexpr std::string_view kViewerIdPrefix = "tarnvex-nearby-id-";

}  // namespace

SecretString secret_text(std::span<const std::uint8_t> secret) {
    // The text moves into the wiping buffer without a copy being left behind.
    return SecretString(to_hex(secret.data(), secret.size()));
}

std::string viewer_id(std::string_view secret_text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Hashing in two parts keeps the secret out of any further buffer.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, kViewerIdPrefix.data(), kViewerIdPrefix.size()) == 1 &&
              EVP_DigestUpdate(ctx, secret_text.data(), secret_text.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &size) == 1 && size >= 16;
    EVP_MD_CTX_free(ctx);
    // SHA-256 of a buffer fails only when memory runs out.
    if (!ok) throw std::bad_alloc();
    return to_hex(digest, 16);
}

Result<SecretString> read_remembered_viewer(std::string_view target) {
    auto blob = read_credential(target);
    if (!blob) return fail(with_context(std::move(blob.error()), std::string(kReadViewerContext)));
    if (blob->size() != kRememberedSecretSize)
        return fail(with_context(make_error("Invalid credential"), std::string(kReadViewerContext)));
    return secret_text(blob->span());
}

Result<std::optional<std::string>> remembered_viewer_id(std::string_view target) {
    auto text = read_remembered_viewer(target);
    if (!text) {
        if (is_missing_credential(text.error())) return std::optional<std::string>();
        return fail(std::move(text.error()));
    }
    return std::optional<std::string>(viewer_id(text->view()));
}

Status save_remembered_viewer(std::span<const std::uint8_t> secret, std::string_view target) {
    if (secret.size() != kRememberedSecretSize)
        return fail(condition_failed("the secret has 32 bytes", secret.size(), kRememberedSecretSize));
    return write_credential(target, secret);
}

Status forget_remembered_viewer(const std::optional<std::string>& expected_id, std::string_view target) {
    auto dir = TX_TRY(open_state_dir());
    // Held until the end, so that no invitation starts (or saves a viewer) meanwhile.
    auto lock = TX_TRY(lock_nearby(dir));
    auto id = TX_TRY(remembered_viewer_id(target));
    if (!id) return fail("No pairing to remove");
    if (expected_id && *expected_id != *id) return fail("Pairing changed. Refresh the panel.");
    TX_TRY(delete_credential(target));
    // The pairing is gone whatever happens to its audit line; say so rather than fail.
    if (auto audited = append_audit(dir, "Revoked viewer  " + *id); !audited)
        print_err("Warning: the pairing was removed, but the audit entry could not be written: " +
                  flatten(audited.error()) + "\n");
    return {};
}

}  // namespace tarnvex
