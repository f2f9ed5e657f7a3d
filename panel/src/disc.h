// The installer disc as the panel sees it, and the start of the maintenance scripts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace tarnvex::panel {

struct ReleaseVersion {
    std::uint32_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const ReleaseVersion&) const = default;
};

inline constexpr ReleaseVersion kPanelVersion{0, 18, 2};

// "0.18.2"
std::string version_text(const ReleaseVersion& v);
// Three unsigned 32-bit numbers joined by dots that read back to the same text.
std::optional<ReleaseVersion> parse_version(std::string_view text);

struct DiscNone {
    bool operator==(const DiscNone&) const = default;
};
struct DiscUnverified {
    bool operator==(const DiscUnverified&) const = default;
};
struct DiscVerified {
    std::string support;                // the disc's Support folder
    std::array<std::string, 7> hashes;  // as written in release.txt, in file order
    ReleaseVersion version;
};

using DiscRelease = std::variant<DiscNone, DiscUnverified, DiscVerified>;

// Equal variants; verified ones with the same version, folder (component by component) and
// hashes.
bool same_release(const DiscRelease& a, const DiscRelease& b);

// Looks at every optical drive for a signed release description.
DiscRelease check_installer_discs();

}  // namespace tarnvex::panel
