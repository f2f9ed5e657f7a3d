// Relay device profiles: the .quenmark file a user gets from the relay service, which names the
// service, pins its certificate and carries the device key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/drosk_messages.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

struct Profile {
    std::uint8_t version = 0;
    std::string address;
    std::vector<std::uint8_t> certificate;
    Role role = Role::Viewer;
    std::string name;
    SecretString key;
};

inline constexpr std::size_t kMaxProfileBytes = 16384;

// Loads and checks a profile file for the wanted role. Every byte read from the file is wiped
// before its memory is released, on success and on failure.
Result<Profile> load_drosk_profile(const std::string& path, Role wanted);

// The JSON reader on its own (the file's text in, any failure as an error).
Result<Profile> parse_drosk_profile(std::string_view text);

}  // namespace tarnvex
