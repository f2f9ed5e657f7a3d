// Installer discs: the signed release description, the choice between discs, and staging.
#include "panel/src/disc.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <filesystem>

#include "host/src/web_update.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex::panel {
namespace {

using test::TempDir;

// A signing key made for the test, and discs signed with it.
class Signer {
public:
    // Makes a fresh P-256 key pair. The public point comes back uncompressed in 65 bytes and
    // becomes the 130 lower-case characters that check_disc_root takes as its key.
    Signer() {
        key_ = EVP_EC_gen("P-256");
        unsigned char point[65];
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key_, "pub", point, sizeof point, &len);
        static const char* digits = "0123456789abcdef";
        for (std::size_t i = 0; i < len; ++i) {
            hex += digits[point[i] >> 4];
            hex += digits[point[i] & 15];
        }
    }
    ~Signer() { EVP_PKEY_free(key_); }
    // Signs with ECDSA over SHA-256, the scheme that signature_valid checks; the result is in DER
    // form.
    std::string sign(std::string_view data) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        std::size_t len = 0;
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
        // With a null buffer the call only reports the largest size a signature can need; the
        // second call makes the signature.
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        std::string sig(len, '\0');
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(md);
        // DER signatures vary in length. The second call stores the real length in len, and the
        // spare bytes are cut off, since they would not belong to the signature.
        sig.resize(len);
        return sig;
    }
    std::string hex;

private:
    EVP_PKEY* key_ = nullptr;
};

// The name is part of the content, so the seven files have different hashes and a mix-up between
// them would show.
std::string file_content(std::size_t i) { return "contents of " + std::string(kRequiredFiles[i]); }

// The hashes match file_content, so a test can change only the version, the line ends or the
// letter case of the hashes and leave the rest valid.
std::string release_text(std::string_view version, std::string_view eol = "\n", bool upper = false) {
    std::string t = "Quenmark-Windows-x64 " + std::string(version) + std::string(eol);
    for (std::size_t i = 0; i < 7; ++i) {
        std::string h = *sha256_hex(file_content(i));
        if (upper) {
            for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        t += h + "  " + std::string(kRequiredFiles[i]) + std::string(eol);
    }
    return t;
}

// A disc root holding Support/ with the release files, release.txt and its signature.
std::string make_disc(const TempDir& dir, std::string_view name, const std::string& text, const Signer& signer,
                      bool sign = true) {
    std::string root = dir.file(std::string(name));
    std::string support = join_path(root, "Support");
    std::filesystem::create_directories(support);
    for (std::size_t i = 0; i < 7; ++i) test::write_text_file(join_path(support, std::string(kRequiredFiles[i])), file_content(i));
    test::write_text_file(join_path(support, "release.txt"), text);
    // An unsigned disc still gets a one-byte release.sig; it passes the size limits and fails in
    // the signature check, not for want of a file.
    test::write_text_file(join_path(support, "release.sig"), sign ? signer.sign(text) : std::string("x"));
    return root;
}

TEST(DiscVersion, ReadsBackExactly) {
    EXPECT_EQ(parse_version("0.18.2"), (ReleaseVersion{0, 18, 2}));
    EXPECT_EQ(parse_version("4294967295.0.0"), (ReleaseVersion{4294967295u, 0, 0}));
    // These cover a leading zero, a sign, too few and too many parts, a number one above 32 bits,
    // an empty part and stray spaces.
    for (const char* bad : {"0.19.00", "+0.19.0", "0.19", "0.19.0.1", "4294967296.0.0", "0..1", " 0.1.2", "0.1.2 "})
        EXPECT_FALSE(parse_version(bad)) << bad;
    // Parts compare as numbers: 10 is above 2, although "10" sorts before "2" as text.
    EXPECT_GT((ReleaseVersion{0, 18, 10}), kPanelVersion);
}

TEST(DiscCheck, ReleaseDescriptionsAreCheckedToTheByte) {
    Signer signer;
    TempDir dir;
    std::string text = release_text("0.19.0");
    std::string mixed = release_text("0.19.0");
    // Only the first line end becomes CR LF; the other seven stay LF.
    mixed.replace(mixed.find('\n'), 1, "\r\n");
    std::string no_final = text.substr(0, text.size() - 1);
    std::string three_spaces = text;
    // The hash keeps its 64 characters, but the name now begins with a space.
    three_spaces.replace(three_spaces.find("  win-x64.exe"), 2, "   ");
    // Padded to 2049 bytes, one above the limit for release.txt, so it is refused on its size
    // although the signature matches.
    std::string big = text + std::string(2049 - text.size(), 'x');
    struct Case {
        const char* name;
        std::string text;
        bool sign;
        bool verified;
    } cases[] = {
        {"plain", text, true, true},
        {"mixed line ends", mixed, true, true},
        {"no final line break", no_final, true, true},
        {"extra empty line", text + "\n", true, false},
        {"three spaces", three_spaces, true, false},
        {"leading zero", release_text("0.19.00"), true, false},
        {"plus sign", release_text("+0.19.0"), true, false},
        {"not signed", text, false, false},
        {"too large", big, true, false},
        {"empty", "", true, false},
        {"wrong head", "Quenmark-Windows-x86 0.19.0\n" + text.substr(text.find('\n') + 1), true, false},
    };
    // Each case gets its own root named after it; the "plain" one is used again after the loop.
    for (const auto& c : cases) {
        std::string root = make_disc(dir, c.name, c.text, signer, c.sign);
        auto r = check_disc_root(root, signer.hex);
        // Even an empty or unsigned release.txt must give a result, since only a missing one
        // counts as no disc.
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(std::holds_alternative<DiscVerified>(*r), c.verified) << c.name;
        if (!c.verified) {
            EXPECT_TRUE(std::holds_alternative<DiscUnverified>(*r)) << c.name;
        }
    }
    // Another key verifies nothing; a root without a release is no disc at all.
    Signer other;
    // This disc verified in the loop with its own key, so the key is the only thing that differs.
    EXPECT_TRUE(std::holds_alternative<DiscUnverified>(*check_disc_root(dir.file("plain"), other.hex)));
    EXPECT_TRUE(std::holds_alternative<DiscUnverified>(*check_disc_root(dir.file("plain"), "")));
    // The Support folder alone, without release.txt, is not enough to count as a disc.
    std::filesystem::create_directories(dir.file("blank/Support"));
    EXPECT_FALSE(check_disc_root(dir.file("blank"), signer.hex).has_value());
}

TEST(DiscCheck, TheNewestVerifiedDiscWins) {
    Signer signer;
    TempDir dir;
    std::string a = make_disc(dir, "a", release_text("0.19.0"), signer);
    std::string b = make_disc(dir, "b", release_text("0.20.1"), signer);
    std::string c = make_disc(dir, "c", release_text("0.20.1"), signer);
    // It claims the highest version of all but is not signed, so the version must not count.
    std::string bad = make_disc(dir, "bad", release_text("0.21.0"), signer, false);
    std::string none = dir.file("none");
    std::filesystem::create_directories(none);

    // The order covers the choices in turn: 0.19.0 is held, the unsigned disc leaves it, 0.20.1
    // replaces it, the second 0.20.1 does not, and the empty root is skipped.
    auto r = check_disc_roots({a, bad, b, c, none}, signer.hex);
    ASSERT_TRUE(std::holds_alternative<DiscVerified>(r));
    const auto& v = std::get<DiscVerified>(r);
    EXPECT_EQ(v.version, (ReleaseVersion{0, 20, 1}));
    // On equal versions the earlier root stays.
    EXPECT_EQ(v.support, join_path(b, "Support"));
    EXPECT_EQ(v.hashes[6], *sha256_hex(file_content(6)));

    // An unverified disc is reported only when no root verified, and it outranks having no disc.
    EXPECT_TRUE(std::holds_alternative<DiscUnverified>(check_disc_roots({none, bad}, signer.hex)));
    EXPECT_TRUE(std::holds_alternative<DiscNone>(check_disc_roots({none}, signer.hex)));
}

TEST(DiscStaging, CopiesCheckedFilesOrLeavesNothing) {
    Signer signer;
    TempDir dir, temp;
    // Counts the entries in the temporary folder whose names begin with the staging prefix; rfind
    // with position 0 matches only at the start.
    auto staged_folders = [&] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(temp.path())) n += e.path().filename().string().rfind("Quenmark-update-", 0) == 0;
        return n;
    };
    // std::get throws if the disc did not verify, so a broken set-up fails here and not later in
    // staging.
    auto verified = [&](const std::string& root) {
        return std::get<DiscVerified>(*check_disc_root(root, signer.hex));
    };

    auto good = verified(make_disc(dir, "good", release_text("0.19.0"), signer));
    {
        auto r = stage_disc_update(good, kPanelVersion, temp.path());
        // The message after << is evaluated only when the check fails, and then the variant does
        // hold the text.
        ASSERT_TRUE(std::holds_alternative<StagedUpdate>(r)) << std::get<std::string>(r);
        auto& s = std::get<StagedUpdate>(r);
        EXPECT_EQ(std::filesystem::path(s.path()).filename().string().size(), 22u);
        for (std::size_t i = 0; i < 7; ++i)
            EXPECT_EQ(test::read_text_file(join_path(s.path(), std::string(kRequiredFiles[i]))), file_content(i));
        // After keep() the object no longer removes the folder, so the test deletes it itself;
        // otherwise the count of 0 below would fail.
        std::string kept = s.keep();
        EXPECT_TRUE(std::filesystem::exists(kept));
        std::filesystem::remove_all(kept);
    }
    {
        // Nothing is kept this time, so the folder must go when r leaves the block.
        auto r = stage_disc_update(good, kPanelVersion, temp.path());
        ASSERT_TRUE(std::holds_alternative<StagedUpdate>(r));
    }
    EXPECT_EQ(staged_folders(), 0) << "a dropped staging folder goes";

    // 0.18.2 is the panel's own version, and equal is not newer.
    auto same = verified(make_disc(dir, "same", release_text("0.18.2"), signer));
    EXPECT_EQ(std::get<std::string>(stage_disc_update(same, kPanelVersion, temp.path())),
              "The disc does not contain a newer Helper.");

    // Upper-case hashes pass the parser, but staging compares the text exactly with the digest, so
    // the very first file is refused.
    auto upper = verified(make_disc(dir, "upper", release_text("0.19.0", "\n", true), signer));
    EXPECT_EQ(std::get<std::string>(stage_disc_update(upper, kPanelVersion, temp.path())),
              "Update failed verification. Mount the original installer.");

    // The disc goes away during staging.
    auto removed = verified(make_disc(dir, "removed", release_text("0.19.0"), signer));
    // Upgrade.cmd is the last of the seven, so six files are already staged when the read fails;
    // the count below shows that they are removed too.
    std::filesystem::remove(join_path(removed.support, "Upgrade.cmd"));
    EXPECT_EQ(std::get<std::string>(stage_disc_update(removed, kPanelVersion, temp.path())),
              "Disc changed or unreadable. Reinsert the installer.");
    EXPECT_EQ(staged_folders(), 0);
}

}  // namespace
}  // namespace tarnvex::panel
