/*
 * Pins down which texts count as a dimension and which sizes the worker refuses. The worker cases
 * all fail in the argument checks, so they need neither an encoder nor standard input.
 */
#include "launcher/src/worker.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(Dimensions, AreUnsignedDecimalWithAnOptionalPlus) {
    struct Case {
        const char* text;
        // No value means that the text must be refused.
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"640", 640u},        {"+640", 640u},   {"0", 0u},           {"000480", 480u},
        {"4294967295", 0xFFFFFFFFu}, {"4294967296", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"", std::nullopt},   {"+", std::nullopt}, {"++2", std::nullopt}, {"-2", std::nullopt},
        {"-0", std::nullopt}, {" 2", std::nullopt}, {"2 ", std::nullopt},  {"0x10", std::nullopt},
        {"1e3", std::nullopt}, {"\xef\xbc\x91", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_dimension(c.text);
        if (c.value) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.value) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
}

TEST(EncodeWorkerArguments, AreCheckedBeforeAnythingStarts) {
    // Each pair breaks one rule in one dimension: 641 and 479 are odd, 0 is too small, and 8194 is
    // the first even number above the limit.
    for (auto [w, h] : std::vector<std::pair<const char*, const char*>>{
             {"641", "480"}, {"640", "479"}, {"0", "480"}, {"640", "0"}, {"8194", "480"}, {"640", "8194"}}) {
        auto r = run_encode_worker("--video", w, h);
        ASSERT_FALSE(r) << w << "x" << h;
        EXPECT_EQ(r.error().message, "Condition failed: width and height are both even and between 1 and 8192")
            << w << "x" << h;
    }
    // Here the number itself does not parse, so the size check is not reached.
    EXPECT_FALSE(run_encode_worker("--video", "x", "480"));
}

}  // namespace
}  // namespace tarnvex
