/*
 * Writes profile files to a temporary directory, loads them as a helper and checks the values or
 * the exact message. The cases follow the loader's order: file name and type, size, JSON shape,
 * then the rules on the values. One more test looks at the secret buffer that the loader reads
 * into.
 */
#include "drosk/link/src/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

const std::string kKey(64, 'a');

// Arguments are raw JSON text, so strings must bring their own quotes and a case can pass a wrong
// type. The key is the exception: it is given bare and quoted here, and an empty one selects kKey.
// Extra goes in before the closing brace and needs its own leading comma.
std::string profile_json(const std::string& role = "\"helper\"", const std::string& version = "1",
                         const std::string& name = "\"Office PC\"", const std::string& key = "",
                         const std::string& address = "\"relay.example:443\"", const std::string& extra = "") {
    return "{\"version\":" + version + ",\"address\":" + address + ",\"certificate\":[48,130,1,10],\"role\":" + role +
           ",\"name\":" + name + ",\"key\":\"" + (key.empty() ? kKey : key) + "\"" + extra + "}";
}

// load always asks for the helper role, so a viewer profile written through it is a mismatch. A
// test that needs a path without writing a file calls load_drosk_profile itself.
class DroskProfile : public ::testing::Test {
protected:
    Result<Profile> load(const std::string& content, const std::string& file = "profile.quenmark") {
        std::string path = dir_.file(file);
        test::write_text_file(path, content);
        return load_drosk_profile(path, Role::Helper);
    }
    std::string message(const Result<Profile>& r) { return r ? "<loaded>" : r.error().message; }
    test::TempDir dir_;
};

TEST_F(DroskProfile, LoadsAValidHelperProfile) {
    auto p = load(profile_json());
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->version, 1);
    EXPECT_EQ(p->address, "relay.example:443");
    EXPECT_EQ(p->certificate, (std::vector<std::uint8_t>{48, 130, 1, 10}));
    EXPECT_EQ(p->role, Role::Helper);
    EXPECT_EQ(p->name, "Office PC");
    EXPECT_EQ(p->key.view(), kKey);
    // The list form in field order, and the one-key object form of the role.
    auto list = load("[1,\"a:1\",[],{\"helper\":null},\"n\",\"" + std::string(64, 'F') + "\"]");
    // The empty certificate list loads because the loader checks only that the entries are bytes;
    // the certificate is decoded later, when a connection is made. Upper-case key digits are
    // accepted and kept as written.
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->key.view(), std::string(64, 'F'));
    EXPECT_EQ(role_name(Role::Viewer), "viewer");
}

TEST_F(DroskProfile, RefusesFilesThatAreNotProfiles) {
    const std::string valid = profile_json();
    // The content is valid in these three cases, so only the name can cause the refusal: wrong
    // case, another extension, and no dot at all.
    EXPECT_EQ(message(load(valid, "profile.QUENMARK")), "Choose a .quenmark profile from your Drosk.");
    EXPECT_EQ(message(load(valid, "profile.json")), "Choose a .quenmark profile from your Drosk.");
    EXPECT_EQ(message(load(valid, "quenmark")), "Choose a .quenmark profile from your Drosk.");
    test::make_dir(dir_.file("x.quenmark"));
    // The directory has the right extension and passes the name check, so the type check must
    // catch it.
    EXPECT_EQ(message(load_drosk_profile(dir_.file("x.quenmark"), Role::Helper)),
              "Choose a .quenmark profile from your Drosk.");
    auto missing = load_drosk_profile(dir_.file("absent.quenmark"), Role::Helper);
    ASSERT_FALSE(missing);
    // A missing file must stay recognisable as such and not turn into the "choose a profile" text.
    EXPECT_TRUE(is_not_found(missing.error())) << missing.error().message;
}

TEST_F(DroskProfile, SizeIsBoundedAt16384Bytes) {
    std::string exact = profile_json();
    // Trailing spaces are legal JSON white space, so the padding changes the size and nothing
    // else.
    exact.append(kMaxProfileBytes - exact.size(), ' ');
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_TRUE(load(exact));
    // One byte more, 16385, is still valid JSON, so the size limit alone refuses it.
    EXPECT_EQ(message(load(exact + " ")), "Invalid profile size");
}

TEST_F(DroskProfile, ContentRulesTable) {
    const std::string invalid = "Invalid Vorn Drosk profile.";
    const std::string matching = "Choose the matching device profile from Vorn Drosk.";
    // The expected message tells which stage refused the content. Version 2 fits a byte, parses,
    // and fails the later rule as "matching"; version 256 does not fit and fails in the parser as
    // "invalid". The same split separates the role "viewer", which is known but not wanted, from
    // "Helper", which is no known spelling. Names of 60 bytes and addresses of 260 are the longest
    // that load.
    struct Case {
        std::string content;
        std::string want;
    } cases[] = {
        {profile_json("\"viewer\""), matching},
        {profile_json("\"Helper\""), invalid},
        {profile_json("\"helper\"", "2"), matching},
        {profile_json("\"helper\"", "256"), invalid},
        {profile_json("\"helper\"", "\"1\""), invalid},
        {profile_json("\"helper\"", "1", "\"n\"", "", "\"a:1\"", ",\"extra\":1"), invalid},
        {profile_json("\"helper\"", "1", "\"n\"", "", "\"a:1\"", ",\"name\":\"again\""), invalid},
        {"{\"version\":1,\"address\":\"a:1\",\"role\":\"helper\",\"name\":\"n\",\"key\":\"" + kKey + "\"}", invalid},
        {"{\"version\":1,\"address\":\"a:1\",\"certificate\":\"MIIB\",\"role\":\"helper\",\"name\":\"n\",\"key\":\"" +
             kKey + "\"}",
         invalid},
        {"{\"version\":1,\"address\":\"a:1\",\"certificate\":[256],\"role\":\"helper\",\"name\":\"n\",\"key\":\"" +
             kKey + "\"}",
         invalid},
        {"\xEF\xBB\xBF" + profile_json(), invalid},
        {profile_json() + " x", invalid},
        {profile_json("\"helper\"", "1", "\"n\"", std::string(63, 'a')), matching},
        {profile_json("\"helper\"", "1", "\"n\"", std::string(65, 'a')), matching},
        {profile_json("\"helper\"", "1", "\"n\"", std::string(63, 'a') + "g"), matching},
        {profile_json("\"helper\"", "1", "\"" + std::string(60, 'n') + "\""), "<loaded>"},
        {profile_json("\"helper\"", "1", "\"" + std::string(61, 'n') + "\""), matching},
        {profile_json("\"helper\"", "1", "\"" + std::string(63, 'n') + "\""), matching},
        {profile_json("\"helper\"", "1", "\"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"
                                         "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\""),
         matching},
        {profile_json("\"helper\"", "1", "\"n\"", "", "\"" + std::string(260, 'a') + "\""), "<loaded>"},
        {profile_json("\"helper\"", "1", "\"n\"", "", "\"" + std::string(261, 'a') + "\""), matching},
    };
    // The content is cut to 120 characters to keep a failure message readable.
    for (const auto& c : cases) EXPECT_EQ(message(load(c.content)), c.want) << c.content.substr(0, 120);
}

TEST(SecretBuffers, WipeTheirWholeCapacity) {
    SecretBytes bytes;
    // Reserving before resizing settles the storage, so the pointer taken below stays valid up to
    // the wipe.
    bytes.reserve(64);
    bytes.resize(16);
    // A non-zero fill, so zeros found afterwards can only come from the wipe.
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = 0xAB;
    const std::uint8_t* where = bytes.data();
    bytes.wipe();
    // The storage is kept by the vector after clear(); it must hold zeros only.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(where[i], 0) << i;
}

#ifndef _WIN32
TEST_F(DroskProfile, LinkToAValidFileIsRefused) {
    // The target is a valid profile and the link has the right extension, so being a link is the
    // only ground for refusal.
    test::write_text_file(dir_.file("real.quenmark"), profile_json());
    std::filesystem::create_symlink(dir_.file("real.quenmark"), dir_.file("x.quenmark"));
    EXPECT_EQ(message(load_drosk_profile(dir_.file("x.quenmark"), Role::Helper)),
              "Choose a .quenmark profile from your Drosk.");
}
#endif

}  // namespace
}  // namespace tarnvex
