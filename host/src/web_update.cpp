#include "host/src/web_update.h"

#include <openssl/evp.h>

#include "common/helpers.h"

namespace tarnvex {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A failure leaves ctx_ null and final_hex reports it.
    if (ctx_ && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = nullptr;
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (ctx_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = nullptr;
    }
}

Result<std::string> Sha256::final_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1 || len != 32)
        return fail("SHA-256 failed");
    return to_hex(md, len);
}

Result<std::string> sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.final_hex();
}

}  // namespace tarnvex
