/*
 * Implements the wiping and the growth of secret buffers.
 */
#include "platform/secret.h"

#include <openssl/crypto.h>

namespace tarnvex {

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

// Both parts are copied before the old buffer is wiped, so `more` may point into this object's own
// bytes.
void SecretBytes::append(std::span<const std::uint8_t> more) {
    std::vector<std::uint8_t> grown;
    grown.reserve(bytes_.size() + more.size());
    grown.insert(grown.end(), bytes_.begin(), bytes_.end());
    grown.insert(grown.end(), more.begin(), more.end());
    wipe();
    bytes_ = std::move(grown);
}

}  // namespace tarnvex
