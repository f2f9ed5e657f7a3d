#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

TEST(StateDirLinux, CreatesAPrivateFolderAndRefusesLinksAndStrangers) {
    test::TempDir tmp;
    auto saved = get_env("LOCALAPPDATA");
    set_env("LOCALAPPDATA", tmp.path());
    std::string state = join_path(tmp.path(), ".tarnvex");

    ASSERT_TRUE(open_state_dir());
    struct stat st;
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link to a real folder is refused.
    ASSERT_EQ(::rename(state.c_str(), (state + "-real").c_str()), 0);
    ASSERT_EQ(::symlink((state + "-real").c_str(), state.c_str()), 0);
    EXPECT_EQ(open_state_dir().error().message, "invalid directory");
    ASSERT_EQ(::unlink(state.c_str()), 0);

    // A flag that is a link is off, even to an empty file.
    ASSERT_TRUE(open_state_dir());
    test::write_text_file(join_path(tmp.path(), "empty"), "");
    ASSERT_EQ(::symlink(join_path(tmp.path(), "empty").c_str(), join_path(state, "allow-paste").c_str()), 0);
    EXPECT_FALSE(sharing_flags().paste);

    // A folder that belongs to another user is not this user's state folder.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(state.c_str(), 4321, 4321), 0);
        EXPECT_EQ(open_state_dir().error().message, "invalid directory");
    }
    set_env("LOCALAPPDATA", saved);
}

}  // namespace
}  // namespace tarnvex
