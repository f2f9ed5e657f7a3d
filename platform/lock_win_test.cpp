#include <windows.h>

#include <gtest/gtest.h>

#include "platform/lock.h"
#include "platform/wide.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// A child that inherited a lock file would keep its lock after the holder ended.
TEST(LockWin, LockFilesAreNotInheritable) {
    test::TempDir tmp;
    auto f = open_lock_file(tmp.file("x.lock"), true);
    ASSERT_TRUE(f);
    DWORD info = 0;
    ASSERT_TRUE(GetHandleInformation(f->get(), &info));
    EXPECT_EQ(info & HANDLE_FLAG_INHERIT, 0u);
}

// Every open of a lock file shares everything, so that no open meets a sharing violation.
TEST(LockWin, LockFilesShareReadWriteAndDelete) {
    test::TempDir tmp;
    std::string path = tmp.file("x.lock");
    auto held = open_lock_file(path, true);
    ASSERT_TRUE(held);
    ASSERT_TRUE(lock_file(*held, LockMode::Exclusive, false));
    std::wstring w = widen(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    FileHandle other(h);
    // And the other open still sees the lock.
    auto tried = lock_file(other, LockMode::Shared, false);
    ASSERT_FALSE(tried);
    EXPECT_TRUE(is_would_block(tried.error()));
    auto again = open_lock_file(path, false);
    EXPECT_TRUE(again) << flatten(again.error());
}

}  // namespace
}  // namespace tarnvex
