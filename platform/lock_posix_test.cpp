#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/lock.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// A child that inherited a lock file would keep its lock after the holder ended.
TEST(LockPosix, LockFilesAreClosedOnExec) {
    test::TempDir tmp;
    auto f = open_lock_file(tmp.file("x.lock"), true);
    ASSERT_TRUE(f);
    int flags = ::fcntl(f->get(), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

}  // namespace
}  // namespace tarnvex
