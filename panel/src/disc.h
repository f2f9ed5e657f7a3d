// The installer disc as the panel sees it, and the start of the maintenance scripts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

namespace tarnvex::panel {

inline constexpr std::array<std::string_view, 7> kRequiredFiles = {
    "win-x64.exe", "Quenmark.exe", "QuenmarkPanel.exe", "Register.cmd", "Manage.cmd", "Uninstall.cmd", "Upgrade.cmd"};

// The file's bytes when it is a regular file (no link, no folder) of 1 to `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit);

// The version and the seven hash texts of a release description, if its form is exact.
struct ReleaseText {
    ReleaseVersion version;
    std::array<std::string, 7> hashes;
};
std::optional<ReleaseText> parse_release_text(std::string_view text);

// The publisher's key: 130 lower-case hexadecimal characters of an uncompressed P-256 point;
// empty when this build carries none (then no disc verifies).
std::string_view disc_signing_key();

// One disc root: none when it holds no Support/release.txt, else what its files give.
std::optional<DiscRelease> check_disc_root(const std::string& root, std::string_view key_hex);
// The roots in order, each verified release replacing the held one only when newer.
DiscRelease check_disc_roots(const std::vector<std::string>& roots, std::string_view key_hex);
// The roots of this machine's optical drives, A: to Z: (Linux: mounted optical file systems).
std::vector<std::string> optical_roots();

// A staging folder, removed with its files when dropped unless kept.
class StagedUpdate {
public:
    StagedUpdate() = default;
    explicit StagedUpdate(std::string path) : path_(std::move(path)) {}
    StagedUpdate(StagedUpdate&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    StagedUpdate& operator=(StagedUpdate&&) = delete;
    ~StagedUpdate();
    const std::string& path() const { return path_; }
    // The upgrade script takes the folder over.
    std::string keep() { return std::exchange(path_, std::string()); }

private:
    std::string path_;
};

// Copies the seven files of a verified newer release into a new folder of the user's temporary
// folder, each checked against its hash; a text for the user on failure.
std::variant<StagedUpdate, std::string> stage_disc_update(const DiscVerified& release, ReleaseVersion own,
                                                          std::string temp_root = {});

}  // namespace tarnvex::panel
