/*
 * Tests the state folder and its flag files through their public functions, on real files in a
 * temporary folder. The fixture points both profile variables at that folder, so a permission that
 * is switched and then read back goes through the disk each time. state() and flag() give the
 * tests the same paths, to look at the files directly or to prepare them beforehand.
 */
#include "host/src/state_dir.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

class StateDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old values are read before they are overwritten. A variable that was not set is kept
        // as none, and TearDown then unsets it again.
        saved_local_ = get_env("LOCALAPPDATA");
        saved_profile_ = get_env("USERPROFILE");
        set_env("LOCALAPPDATA", tmp_.path());
        set_env("USERPROFILE", tmp_.path());
    }
    void TearDown() override {
        set_env("LOCALAPPDATA", saved_local_);
        set_env("USERPROFILE", saved_profile_);
    }
    std::string state() const { return join_path(tmp_.path(), ".tarnvex"); }
    std::string flag(std::string_view name) const { return join_path(state(), name); }

    test::TempDir tmp_;
    std::optional<std::string> saved_local_, saved_profile_;
};

TEST_F(StateDirTest, ProfileVariablesMustBeSetAndAbsolute) {
    // USERPROFILE is still set here, so the failure shows that the state folder does not fall back
    // to it.
    set_env("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(open_state_dir().error().message, "missing user profile");
    EXPECT_EQ(set_permission("copy", true).error().message, "missing user profile");
    set_env("LOCALAPPDATA", "relative/folder");
    EXPECT_EQ(open_state_dir().error().message, "invalid user profile");

    // LOCALAPPDATA stays relative from here on, yet the last call succeeds: home_dir depends on
    // USERPROFILE alone.
    set_env("USERPROFILE", std::nullopt);
    EXPECT_EQ(home_dir().error().message, "missing home");
    set_env("USERPROFILE", "relative");
    EXPECT_EQ(home_dir().error().message, "invalid home");
    set_env("USERPROFILE", tmp_.path());
    EXPECT_EQ(home_dir().value(), tmp_.path());
}

TEST_F(StateDirTest, ReadingAFlagCreatesTheFolderAndReadsOff) {
    // Without this check the test could not tell that the first read made the folder.
    EXPECT_FALSE(test::path_exists(state()));
    EXPECT_FALSE(sharing_flags().copy);
    EXPECT_FALSE(input_allowed());
    auto info = examine_no_follow(state());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->directory);
}

TEST_F(StateDirTest, StateFolderThatIsAFileIsRefused) {
    test::write_text_file(state(), "");
    EXPECT_EQ(open_state_dir().error().message, "invalid directory");
}

TEST_F(StateDirTest, PermissionWordsSwitchTheirFiles) {
    // One word, two files: clipboard switches copy and paste together and leaves files alone.
    ASSERT_TRUE(set_permission("clipboard", true));
    EXPECT_TRUE(sharing_flags().copy);
    EXPECT_TRUE(sharing_flags().paste);
    EXPECT_FALSE(sharing_flags().files);
    ASSERT_TRUE(set_permission("files", true));
    ASSERT_TRUE(set_permission("input", true));
    EXPECT_TRUE(sharing_flags().files);
    EXPECT_TRUE(input_allowed());
    ASSERT_TRUE(set_permission("clipboard", false));
    EXPECT_FALSE(test::path_exists(flag("allow-copy")));
    EXPECT_FALSE(test::path_exists(flag("allow-paste")));
    // Off for a missing file is success.
    EXPECT_TRUE(set_permission("copy", false));

    // metrics is inverted: off creates disable-metrics, on removes it.
    EXPECT_TRUE(metrics_enabled());
    ASSERT_TRUE(set_permission("metrics", false));
    EXPECT_TRUE(test::path_exists(flag("disable-metrics")));
    EXPECT_FALSE(metrics_enabled());
    ASSERT_TRUE(set_permission("metrics", true));
    EXPECT_TRUE(metrics_enabled());

    // This word is accepted although the list in the error message below does not name it.
    ASSERT_TRUE(set_permission("standard-tls", true));
    EXPECT_TRUE(standard_tls_flag());

    // Words are matched exactly: other case, a flag's file name and an empty word are all refused.
    for (const char* word : {"Copy", "encryption", "allow-copy", ""})
        EXPECT_EQ(set_permission(word, true).error().message,
                  "expected input, clipboard, copy, paste, metrics or files")
            << word;
}

TEST_F(StateDirTest, FlagWithContentIsOffAndSwitchingOnEmptiesIt) {
    // The folder has to exist before a flag file can be written into it by hand.
    ASSERT_TRUE(open_state_dir());
    test::write_text_file(flag("allow-copy"), "x");
    EXPECT_FALSE(sharing_flags().copy);
    ASSERT_TRUE(set_permission("copy", true));
    EXPECT_TRUE(sharing_flags().copy);
    EXPECT_EQ(examine_no_follow(flag("allow-copy"))->size, 0u);
    // standard-tls counts whatever its size, so its content is left alone.
    test::write_text_file(flag("standard-tls"), "keep");
    ASSERT_TRUE(set_permission("standard-tls", true));
    EXPECT_EQ(test::read_text_file(flag("standard-tls")), "keep");
}

TEST_F(StateDirTest, FlagThatIsADirectoryIsOffAndCannotBeSwitched) {
    ASSERT_TRUE(open_state_dir());
    test::make_dir(flag("allow-copy"));
    EXPECT_FALSE(sharing_flags().copy);
    // Switching on must not take the directory for a flag that is already there, so the error is
    // passed on.
    auto on = set_permission("copy", true);
    ASSERT_FALSE(on);
    EXPECT_TRUE(is_already_exists(on.error())) << on.error().message;
    EXPECT_FALSE(set_permission("copy", false));
    // Any entry named disable-metrics, a directory too, switches metrics sharing off.
    test::make_dir(flag("disable-metrics"));
    EXPECT_FALSE(metrics_enabled());
}

}  // namespace
}  // namespace tarnvex
