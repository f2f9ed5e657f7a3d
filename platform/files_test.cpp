/*
 * Exercises the file helpers on real folders and checks two pure string functions, one making
 * temporary names and one quoting command-line arguments. The disk tests each work in their own
 * TempDir, so they share no state and can run in any order. Inside a test the order matters, since
 * later steps rely on what earlier calls left behind.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// A second creation must fail with an error that is_already_exists() recognises, so callers can
// tell "somebody was first" from other failures. The not-found check at the end relies on the
// deletion just before it.
TEST(Files, CreateNewRefusesAnExistingEntry) {
    test::TempDir dir;
    std::string p = dir.file("flag");
    ASSERT_TRUE(create_new_empty(p));
    auto again = create_new_empty(p);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_already_exists(again.error()));
    auto info = examine_no_follow(p);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, 0u);
    ASSERT_TRUE(delete_file(p));
    auto gone = examine_no_follow(p);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(is_not_found(gone.error()));
}

TEST(Files, ReplacingWriterLeavesOnlyTheTarget) {
    test::TempDir dir;
    ASSERT_TRUE(write_file_replacing(dir.path(), "state.json", "one"));
    ASSERT_TRUE(write_file_replacing(dir.path(), "state.json", "two"));
    EXPECT_EQ(read_file(dir.file("state.json")).value(), "two");
    // A target that cannot be replaced (a directory) fails and leaves no temporary file.
    test::make_dir(dir.file("taken"));
    // The folder holds a file, so the failed replacement has something it must not destroy.
    test::write_text_file(dir.file("taken/inside"), "x");
    EXPECT_FALSE(write_file_replacing(dir.path(), "taken", "three"));
    EXPECT_EQ(test::count_temporary_files(dir.path()), 0);
}

// The refused rename must leave "a" in place as well, because the replacing rename that follows
// moves that same file. The last rename succeeds since "c" does not exist yet.
TEST(Files, NoReplaceRenameKeepsAnExistingTarget) {
    test::TempDir dir;
    test::write_text_file(dir.file("a"), "new");
    test::write_text_file(dir.file("b"), "old");
    EXPECT_FALSE(rename_no_replace(dir.file("a"), dir.file("b")));
    EXPECT_EQ(read_file(dir.file("b")).value(), "old");
    ASSERT_TRUE(replace_rename(dir.file("a"), dir.file("b")));
    EXPECT_EQ(read_file(dir.file("b")).value(), "new");
    EXPECT_TRUE(rename_no_replace(dir.file("b"), dir.file("c")));
}

TEST(Files, TemporaryNamesHaveTheirForm) {
    auto a = temp_file_name().value(), b = temp_file_name().value();
    // Four characters of ".tmp" and six more that set one name apart from the next.
    EXPECT_EQ(a.size(), 10u);
    EXPECT_TRUE(a.starts_with(".tmp"));
    EXPECT_NE(a, b);
}

TEST(Process, QuotesArgumentsTheWayWindowsReadsThem) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},          {"", "\"\""},
        {"two words", "\"two words\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},  {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
    };
    for (auto& c : cases) EXPECT_EQ(quote_windows_argument(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnvex
