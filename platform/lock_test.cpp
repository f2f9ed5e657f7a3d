/*
 * Checks lock files through several handles on the same path, all within one process and one
 * thread. That works because a lock belongs to the open file, so two handles compete as two
 * processes would. Attempts that are expected to conflict never wait, since the only thread able
 * to release the lock is the one asking for it.
 */
#include "platform/lock.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// Each test gets a fresh fixture and so a folder without a lock file. Handles local to a test are
// closed before tmp_ is destroyed.
class LockTest : public ::testing::Test {
protected:
    // Each call makes a separate open of the same file, not a copy of a handle. On failure it
    // records the error and returns an invalid handle.
    FileHandle open(bool create = true) {
        auto f = open_lock_file(tmp_.file("x.lock"), create);
        EXPECT_TRUE(f) << flatten(f.error());
        return f ? std::move(*f) : FileHandle();
    }
    test::TempDir tmp_;
};

// The missing-file check has to come first, because open(true) creates the file for the rest of
// the test. A failed open must not leave one behind.
TEST_F(LockTest, OpenCreatesOnlyWhenAsked) {
    auto missing = open_lock_file(tmp_.file("x.lock"), false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_FALSE(test::path_exists(tmp_.file("x.lock")));
    FileHandle a = open(true);
    FileHandle b = open(false);
    EXPECT_TRUE(a.valid() && b.valid());
    // Opening again never truncates.
    ASSERT_TRUE(a.write_all("x"));
    FileHandle c = open(true);
    EXPECT_EQ(test::read_text_file(tmp_.file("x.lock")), "x");
}

// Locks belong to the open file: two opens in one process conflict like two processes.
TEST_F(LockTest, ModesConflictBetweenOpenFiles) {
    struct Case {
        LockMode held, tried;
        bool conflict;
    };
    for (Case c : {Case{LockMode::Shared, LockMode::Shared, false}, Case{LockMode::Shared, LockMode::Exclusive, true},
                   Case{LockMode::Exclusive, LockMode::Shared, true},
                   Case{LockMode::Exclusive, LockMode::Exclusive, true}}) {
        // New handles for each case, so no lock carries over from the last one. Waiting for the
        // first lock cannot hang, as nothing else holds one.
        FileHandle holder = open(), other = open();
        ASSERT_TRUE(lock_file(holder, c.held, true));
        auto tried = lock_file(other, c.tried, false);
        EXPECT_EQ(!tried, c.conflict);
        if (!tried) {
            EXPECT_TRUE(is_would_block(tried.error())) << flatten(tried.error());
        } else {
            // In the shared/shared case both handles now hold a lock; this one is given back so
            // that the retry below starts from none.
            EXPECT_TRUE(unlock_file(other));
        }
        ASSERT_TRUE(unlock_file(holder));
        // The same request now succeeds, which shows that the holder's lock, and nothing else,
        // caused the conflict.
        EXPECT_TRUE(lock_file(other, c.tried, false)) << "free after the unlock";
        EXPECT_TRUE(unlock_file(other));
    }
}

// The inner block ends the holder's life without an unlock. The refused shared attempt inside
// proves the lock was held, so the later success must come from closing the file.
TEST_F(LockTest, ClosingTheFileDropsItsLock) {
    FileHandle other = open();
    {
        FileHandle holder = open();
        ASSERT_TRUE(lock_file(holder, LockMode::Exclusive, false));
        EXPECT_FALSE(lock_file(other, LockMode::Shared, false));
    }
    EXPECT_TRUE(lock_file(other, LockMode::Exclusive, false));
}

}  // namespace
}  // namespace tarnvex
