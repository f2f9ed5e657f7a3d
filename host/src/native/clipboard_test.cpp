// The guarded clipboard operations against the real clipboard of the test display.
#include "host/src/native/clipboard.h"

#include <gtest/gtest.h>

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!get_env("DISPLAY")) GTEST_SKIP() << "needs a display";
        turn_.emplace();
    }
    std::optional<test::ClipboardTestLock> turn_;
};

TEST_F(Clipboard, WriteThenGuardedReadAndSequence) {
    auto before = clipboard_sequence();
    ASSERT_TRUE(before.has_value()) << flatten(before.error());
    std::string text = "Clipboard \xc3\xa4\xe2\x82\xac line\r\nnext";
    ASSERT_TRUE(write_clipboard_text(text).has_value());
    auto after = clipboard_sequence();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
    auto read = read_clipboard_text();
    ASSERT_TRUE(read.has_value()) << flatten(read.error());
    EXPECT_EQ(*read, text);
    // The largest text the link accepts passes through whole.
    std::string largest(65528, 'z');
    ASSERT_TRUE(write_clipboard_text(largest).has_value());
    EXPECT_EQ(read_clipboard_text().value_or(""), largest);
}

TEST_F(Clipboard, ThreadHelpers) {
    EXPECT_TRUE(set_clipboard_on_thread("from a worker"));
    EXPECT_EQ(read_clipboard_text().value_or(""), "from a worker");
    // Without allow-input and allow-copy the copy wait answers at once with nothing.
    test::TempDir home;
    auto saved = get_env("LOCALAPPDATA");
    set_env("LOCALAPPDATA", home.path());
    auto seq = platform_clipboard_sequence();
    EXPECT_EQ(await_copied_text(seq), std::nullopt);
    ASSERT_TRUE(set_permission("input", true).has_value());
    ASSERT_TRUE(set_permission("copy", true).has_value());
    // Nothing copied: no text after the rounds.
    EXPECT_EQ(await_copied_text(platform_clipboard_sequence()), std::nullopt);
    seq = platform_clipboard_sequence();
    ASSERT_TRUE(write_clipboard_text("copied").has_value());
    EXPECT_EQ(await_copied_text(seq), "copied");
    set_env("LOCALAPPDATA", saved);
}

}  // namespace
}  // namespace tarnvex
