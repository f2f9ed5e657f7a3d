/*
 * Checks how the typed answer to the address list becomes an index, and which message each kind of
 * bad answer gives.
 */
#include "host/src/nearby_console.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(NearbyConsole, NetworkChoice) {
    // The last two answers sit on either side of the 64-bit limit: 18446744073709551615 still
    // parses and fails the range check against count, while one more fails in the parser.
    struct Case {
        const char* answer;
        std::size_t count;
        const char* error;  // nullptr: position 1 chosen
    } cases[] = {
        {"1", 2, nullptr},
        {"+1", 2, nullptr},
        {"0", 2, "Invalid network selection"},
        {"3", 2, "Invalid network selection"},
        {"x", 2, "invalid digit found in string"},
        {"+", 2, "invalid digit found in string"},
        {"-1", 2, "invalid digit found in string"},
        {"", 2, "cannot parse integer from empty string"},
        {"18446744073709551615", 2, "Invalid network selection"},
        {"18446744073709551616", 2, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto r = network_choice(c.answer, c.count);
        if (!c.error) {
            ASSERT_TRUE(r) << c.answer;
            EXPECT_EQ(*r, 0u);
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().message, c.error) << c.answer;
        }
    }
    // The last position is valid too: answer 2 of 2 gives index 1.
    EXPECT_EQ(network_choice("2", 2), 1u);
}

}  // namespace
}  // namespace tarnvex
