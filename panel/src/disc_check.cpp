/*
 * Looks for a signed release on disc roots and copies the chosen one into a new temporary folder.
 * A root goes through fixed steps: release.txt must exist, be small enough, carry a valid
 * signature over its raw bytes, and only then is it parsed. The result holds the hashes from that
 * signed text, and staging later compares the files with them while copying. A StagedUpdate owns
 * the new folder as soon as it exists, so a copy that fails halfway removes it again.
 */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <filesystem>
#include <system_error>

#include "host/src/web_update.h"
#include "panel/src/disc.h"
#include "panel/src/host_runner.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/random.h"

#ifndef TARNVEX_DISC_SIGNING_KEY
#define TARNVEX_DISC_SIGNING_KEY ""
#endif

namespace tarnvex::panel {

namespace {

constexpr std::size_t kReleaseLimit = 2048;
// A DER-encoded ECDSA signature over P-256 takes at most 72 bytes, so this leaves some room.
constexpr std::size_t kSignatureLimit = 100;
// 64 shifted left by 20 bits is 67108864 bytes, or 64 MiB, for one release file.
constexpr std::size_t kFileLimit = 64u << 20;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Two characters make one byte, the high half first: "4f" gives 4 * 16 + 15 = 79. An odd length or
// any other character gives no result.
std::optional<std::vector<unsigned char>> decode_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

bool signature_valid(std::string_view key_hex, std::string_view payload, std::string_view signature) {
    auto key = decode_hex(key_hex);
    // An uncompressed P-256 point is the byte 4 followed by two coordinates of 32 bytes, 65 in
    // all.
    if (!key || key->size() != 65 || (*key)[0] != 4) return false;
    char group[] = "prime256v1";
    // The parameters point into group and key without copying them, so both must live until
    // EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, key->data(), key->size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = pctx && EVP_PKEY_fromdata_init(pctx) == 1 && EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pctx);
    EVP_MD_CTX* md = ok ? EVP_MD_CTX_new() : nullptr;
    // If the key could not be built, md is null and ok becomes false here. The OpenSSL free
    // functions below accept null, so every outcome shares one clean-up path.
    ok = md && EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    // Failed OpenSSL calls leave entries in the thread's error queue; a later user of the library
    // on this thread could take them for its own.
    ERR_clear_error();
    return ok;
}

// Going through u8string makes the path read as UTF-8; a plain char string would be read in the
// system code page on Windows.
std::filesystem::path to_path(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }
std::string from_path(const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

// Follows links: a linked release.txt still counts as a disc with a release.
bool is_file_following_links(const std::string& path) {
    std::error_code ec;
    // With an error code the call does not throw for a missing or unreadable path; it returns
    // false.
    return std::filesystem::is_regular_file(to_path(path), ec);
}

}  // namespace

std::string_view disc_signing_key() { return TARNVEX_DISC_SIGNING_KEY; }

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
    auto info = examine_no_follow(path);
    if (!info || info->directory || info->name_surrogate || info->reparse_point || !info->regular) return std::nullopt;
    if (info->size < 1 || info->size > limit) return std::nullopt;
    auto f = open_file(path, OpenOptions{});
    if (!f) return std::nullopt;
    std::string out;
    std::vector<std::byte> buf(64 * 1024);
    // Asks for up to one byte more than the limit, so a file that grew after it was examined shows
    // up as too long. The size comparison after the loop refuses a file that grew or shrank in the
    // meantime.
    while (out.size() <= limit) {
        auto n = f->read(std::span(buf.data(), std::min(buf.size(), limit + 1 - out.size())));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (out.size() != info->size) return std::nullopt;
    return out;
}

std::optional<ReleaseText> parse_release_text(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    // Lines end with LF, optionally after CR; one final line break is allowed.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A final LF puts start at the end of the text and adds no empty line. A second LF does add
    // one, making nine lines, which the count below refuses.
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // CR is dropped only before LF; on a last line without LF it stays and makes the name
        // comparison fail.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (lines.size() != 8) return std::nullopt;
    constexpr std::string_view kHead = "Quenmark-Windows-x64 ";
    if (lines[0].size() < kHead.size() || lines[0].substr(0, kHead.size()) != kHead) return std::nullopt;
    auto version = parse_version(lines[0].substr(kHead.size()));
    if (!version) return std::nullopt;
    ReleaseText r{*version, {}};
    for (std::size_t i = 0; i < 7; ++i) {
        std::string_view line = lines[i + 1];
        // The first double space splits the line. With three spaces the name would begin with a
        // space and not match.
        std::size_t sep = line.find("  ");
        if (sep == std::string_view::npos) return std::nullopt;
        std::string_view hash = line.substr(0, sep), name = line.substr(sep + 2);
        if (hash.size() != 64) return std::nullopt;
        for (char c : hash) {
            if (!hex_digit(c)) return std::nullopt;
        }
        // The names must come in the order of kRequiredFiles; staging relies on this when it pairs
        // hashes[i] with file i.
        if (name != kRequiredFiles[i]) return std::nullopt;
        r.hashes[i] = std::string(hash);
    }
    return r;
}

// No value means there is no release.txt to judge. Once there is one, every failure gives
// DiscUnverified, so the caller can tell a disc that fails from no disc.
std::optional<DiscRelease> check_disc_root(const std::string& root, std::string_view key_hex) {
    std::string support = join_path(root, "Support");
    std::string release = join_path(support, "release.txt");
    if (!is_file_following_links(release)) return std::nullopt;
    auto text = read_small_file(release, kReleaseLimit);
    if (!text) return DiscUnverified{};
    auto sig = read_small_file(join_path(support, "release.sig"), kSignatureLimit);
    // The signature is checked before parsing, so parse_release_text only sees text that the key
    // holder signed.
    if (!sig || !signature_valid(key_hex, *text, *sig)) return DiscUnverified{};
    auto parsed = parse_release_text(*text);
    if (!parsed) return DiscUnverified{};
    return DiscVerified{support, parsed->hashes, parsed->version};
}

DiscRelease check_disc_roots(const std::vector<std::string>& roots, std::string_view key_hex) {
    DiscRelease result = DiscNone{};
    for (const auto& root : roots) {
        auto found = check_disc_root(root, key_hex);
        if (!found) continue;
        auto* held = std::get_if<DiscVerified>(&result);
        // An unverified disc is noted only while no verified one is held, and a later verified
        // disc replaces that note. Equal versions keep the earlier root.
        if (auto* v = std::get_if<DiscVerified>(&*found)) {
            if (!held || v->version > held->version) result = std::move(*found);
        } else if (!held) {
            result = DiscUnverified{};
        }
    }
    return result;
}

DiscRelease check_installer_discs() { return check_disc_roots(optical_roots(), disc_signing_key()); }

StagedUpdate::~StagedUpdate() {
    // The path is empty after a move or after keep(), and then the folder belongs to someone else
    // or there is none.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(to_path(path_), ec);
}

std::variant<StagedUpdate, std::string> stage_disc_update(const DiscVerified& release, ReleaseVersion own,
                                                          std::string temp_root) {
    // An equal version is refused as well, before any folder is created.
    if (!(release.version > own)) return std::string("The disc does not contain a newer Helper.");
    if (temp_root.empty()) {
        std::error_code ec;
        temp_root = from_path(std::filesystem::temp_directory_path(ec));
        if (ec) return std::string("Cannot create the update folder.");
    }
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::byte raw[6];
    if (!random_bytes(raw)) return std::string("Cannot create the update folder.");
    std::string name = "Quenmark-update-";
    // Six random characters after the 16 of the prefix give a folder name of 22 characters.
    for (std::byte b : raw) name += kChars[static_cast<unsigned>(b) % 62];
    std::string folder = join_path(temp_root, name);
    // When this fails, no StagedUpdate holds the path yet, so nothing gets deleted.
    if (!create_directory(folder)) return std::string("Cannot create the update folder.");
    // From here on each early return destroys staged and with it the folder and the files copied
    // so far.
    StagedUpdate staged(folder);
    for (std::size_t i = 0; i < 7; ++i) {
        std::string file(kRequiredFiles[i]);
        // The file is read once into memory; the bytes that are hashed are the same ones that are
        // written, even if the disc changes in between.
        auto bytes = read_small_file(join_path(release.support, file), kFileLimit);
        if (!bytes) return std::string("Disc changed or unreadable. Reinsert the installer.");
        auto digest = sha256_hex(*bytes);
        if (!digest || *digest != release.hashes[i])
            return std::string("Update failed verification. Mount the original installer.");
        if (!write_file_replacing(folder, file, *bytes)) return std::string("Cannot stage update. Check free disk space.");
    }
    // The move into the result empties the local path, so the local destructor leaves the folder
    // alone.
    return staged;
}

}  // namespace tarnvex::panel
