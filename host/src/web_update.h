// Web update: checks the signed release feed and downloads a newer helper into Downloads. It
// never installs anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tarnvex {

// SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the object is spent afterwards.
    Result<std::string> final_hex();

private:
    void* ctx_;
};

// Where updates come from. The program uses default_update_source(); tests give their own.
struct UpdateSource {
    // HTTPS origin without a trailing slash; a request is the base, "/" and a path.
    std::string base;
    // The curl program; none: the system's (SystemRoot\System32\curl.exe, /usr/bin/curl on Linux).
    std::optional<std::string> curl;
    // The feed's verification key: an uncompressed P-256 point of 65 bytes.
    std::vector<std::uint8_t> public_key;
};

UpdateSource default_update_source();

// check-updates (no version) or download-update VERSION: one line for the console.
Result<std::string> web_update(const std::optional<std::string>& version,
                               const UpdateSource& source = default_update_source());

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits (an error only when the library
// fails, for example out of memory).
Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace tarnvex
