/*
 * Tests of the version, hex and text payload rules, mostly at their edges: the largest number that
 * fits and the next one, the longest payload and one byte more. Refused input is expected as an
 * empty optional.
 */
#include "common/helpers.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(ReleaseVersion, ReadsOnlyTextsThatReadBackIdentically) {
    struct Case {
        const char* text;
        std::optional<ReleaseVersion> want;
    } cases[] = {
        {"0.18.2", ReleaseVersion{0, 18, 2}},
        {"10.0.0", ReleaseVersion{10, 0, 0}},
        {"4294967295.0.0", ReleaseVersion{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"0.18", std::nullopt},
        {"0.18.2.1", std::nullopt},
        {"0.018.2", std::nullopt},
        {"+0.18.2", std::nullopt},
        {"0.18.2 ", std::nullopt},
        {"0..2", std::nullopt},
        {"", std::nullopt},
        {"0.18.-2", std::nullopt},
    };
    // Whole optionals are compared, so a refused text needs no separate branch; only accepted ones
    // are also written back.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.want) << c.text;
        if (c.want) {
            EXPECT_EQ(fmt_version(*c.want), c.text);
        }
    }
}

// Compared as text, "0.10.0" would sort before "0.9.9". The last check keeps the two release
// constants in step when one is changed.
TEST(ReleaseVersion, ComparesAsNumbers) {
    EXPECT_LT(*parse_version("0.9.9"), *parse_version("0.10.0"));
    EXPECT_LT(*parse_version("0.18.2"), *parse_version("1.0.0"));
    EXPECT_EQ(fmt_version(kReleaseVersion), kReleaseVersionText);
}

TEST(DecodeHex, TakesPairsOfEitherCase) {
    EXPECT_EQ(decode_hex("0aFF"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    // Empty input succeeds with no bytes.
    EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
    for (const char* bad : {"0g", "+a", "g0", " 1", "abc"}) EXPECT_EQ(decode_hex(bad), std::nullopt) << bad;
}

TEST(TextPayload, AllowsOneTo65528BytesWithoutZero) {
    EXPECT_FALSE(valid_text_payload(""));
    EXPECT_TRUE(valid_text_payload("a"));
    EXPECT_TRUE(valid_text_payload(std::string(65528, 'x')));
    EXPECT_FALSE(valid_text_payload(std::string(65529, 'x')));
    // The explicit length 3 is needed: built from the literal alone, the string would end before
    // the zero byte.
    EXPECT_FALSE(valid_text_payload(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tarnvex
