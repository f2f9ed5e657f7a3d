/*
 * Checks the exact text of error reports and condition messages, then the early-return macros
 * through two small functions that fail on odd numbers.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(ErrorReport, PrintsCausesNumberedOnlyWhenTwoOrMore) {
    Error plain = make_error("invalid directory");
    EXPECT_EQ(error_report(plain), "Error: invalid directory\n");

    Error one = with_context(make_error("inner"), "outer");
    EXPECT_EQ(error_report(one), "Error: outer\n\nCaused by:\n    inner\n");

    Error two = with_context(with_context(make_error("deepest"), "middle"), "top");
    EXPECT_EQ(error_report(two), "Error: top\n\nCaused by:\n    0: middle\n    1: deepest\n");
    EXPECT_EQ(flatten(two), "top: middle: deepest");
    // Flattening leaves no causes, so the report has no "Caused by" part.
    EXPECT_EQ(error_report(flattened(two)), "Error: top: middle: deepest\n");
}

TEST(ErrorReport, ConditionFailedNamesBothValues) {
    EXPECT_EQ(condition_failed("length matches", 3, 4).message, "Condition failed: length matches (3 vs 4)");
    EXPECT_EQ(condition_failed("socket open").message, "Condition failed: socket open");
}

Result<int> half(int v) {
    if (v % 2) return fail("odd");
    return v / 2;
}

// The first step passes its error up unchanged and the second adds a context message, so a test
// can tell which one failed.
Result<int> quarter(int v) {
    int h = TX_TRY(half(v));
    return TX_TRY_CTX("second half", half(h));
}

TEST(ErrorReport, TryMacrosPassErrorsUp) {
    EXPECT_EQ(quarter(8).value(), 2);
    // 3 is odd, so the first half fails and its message arrives bare.
    EXPECT_EQ(quarter(3).error().message, "odd");
    // 6 halves to 3, which then fails in the second step and gains the context.
    auto e = quarter(6).error();
    EXPECT_EQ(flatten(e), "second half: odd");
}

}  // namespace
}  // namespace tarnvex
