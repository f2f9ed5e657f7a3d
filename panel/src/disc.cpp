/*
 * Turns release versions into text and back, and compares two disc results. Parsing accepts just
 * the texts that version_text would write, so a version has one spelling.
 */
#include "panel/src/disc.h"

#include <charconv>
#include <vector>

namespace tarnvex::panel {

std::string version_text(const ReleaseVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

std::optional<ReleaseVersion> parse_version(std::string_view text) {
    std::uint32_t parts[3];
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        // Stops an empty part, as in "0..1", and a sign or space before the number.
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        auto r = std::from_chars(p, end, parts[i]);
        if (r.ec != std::errc()) return std::nullopt;
        p = r.ptr;
    }
    if (p != end) return std::nullopt;
    ReleaseVersion v{parts[0], parts[1], parts[2]};
    // Leading zeros would not read back.
    if (version_text(v) != text) return std::nullopt;
    return v;
}

namespace {

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            // Empty parts are dropped, so doubled or trailing separators do not matter:
            // "D:\Support" and "D:/Support/" give the same two parts.
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

}  // namespace

bool same_release(const DiscRelease& a, const DiscRelease& b) {
    if (a.index() != b.index()) return false;
    const auto* x = std::get_if<DiscVerified>(&a);
    const auto* y = std::get_if<DiscVerified>(&b);
    // The indexes are equal, so x and y are both null or both set; the unverified and empty
    // variants hold no data to compare.
    if (!x) return true;
    return x->version == y->version && x->hashes == y->hashes && components(x->support) == components(y->support);
}

}  // namespace tarnvex::panel
