/*
 * Fills buffers from OpenSSL's generator and can give the bytes as hexadecimal text; a generator
 * failure is passed to the caller.
 */
#include "platform/random.h"

#include <openssl/rand.h>

namespace tarnvex {

Status random_bytes(std::span<std::byte> out) {
    if (out.empty()) return {};
    // RAND_bytes reports failure as 0 or -1, so anything but 1 is an error.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1)
        return fail("random number generator failed");
    return {};
}

Result<std::string> random_hex(std::size_t n_bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string raw(n_bytes, '\0');
    TX_TRY(random_bytes(std::as_writable_bytes(std::span(raw.data(), raw.size()))));
    std::string out;
    out.reserve(n_bytes * 2);
    // Unsigned, so the shift gives 0 to 15: 0xAF becomes "af".
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace tarnvex
