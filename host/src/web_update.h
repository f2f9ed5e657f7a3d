// Web update: checks the signed release feed and downloads a newer helper into Downloads. It
// never installs anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits (an error only when the library
// fails, for example out of memory).
Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace tarnvex
