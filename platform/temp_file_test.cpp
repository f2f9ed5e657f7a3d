/*
 * Follows a temporary file through its three ends in one folder: dropped, refused because the
 * target exists, and moved to a free name. Counting the temporary names after each step shows that
 * none stays behind.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

TEST(TempFile, GoesAwayUnlessMovedToANameThatIsFree) {
    test::TempDir dir;
    {
        auto temp = TempFile::create_in(dir.path());
        ASSERT_TRUE(temp) << flatten(temp.error());
        EXPECT_EQ(parent_path(temp->path()), dir.path());
        ASSERT_TRUE(temp->file().write_all("dropped"));
        EXPECT_EQ(test::count_temporary_files(dir.path()), 1);
    }
    EXPECT_EQ(test::count_temporary_files(dir.path()), 0);

    test::write_text_file(dir.file("taken"), "old");
    auto clash = TempFile::create_in(dir.path());
    ASSERT_TRUE(clash);
    ASSERT_TRUE(clash->file().write_all("new"));
    EXPECT_FALSE(clash->persist_no_replace(dir.file("taken")));
    // clash is still alive here, so the failed move itself removed the file, not the destructor.
    EXPECT_EQ(test::count_temporary_files(dir.path()), 0);
    EXPECT_EQ(test::read_text_file(dir.file("taken")).value_or(""), "old");

    auto kept = TempFile::create_in(dir.path());
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->file().write_all("kept"));
    ASSERT_TRUE(kept->file().sync());
    ASSERT_TRUE(kept->persist_no_replace(dir.file("free")));
    EXPECT_TRUE(kept->path().empty());
    kept->close();
    // Assigning over the object discards what it held. Its path is already empty, so the moved
    // file must survive.
    kept = TempFile();
    EXPECT_EQ(test::read_text_file(dir.file("free")).value_or(""), "kept");
    EXPECT_EQ(test::count_temporary_files(dir.path()), 0);
}

}  // namespace
}  // namespace tarnvex
