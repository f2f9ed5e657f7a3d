// The X stand-in: another program's selection, and an owner that marks its content as excluded.
#include <gtest/gtest.h>

#include <thread>

#include "host/src/native/clipboard.h"
#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// xclip owning the selection in the foreground, offering one target, until the object goes.
class XclipOwner {
public:
    XclipOwner(std::string_view text, const std::string& target) {
        SpawnOptions o;
        o.program = "/usr/bin/xclip";
        o.args = {"-i", "-quiet", "-selection", "clipboard", "-t", target};
        o.in = Stdio::Pipe;
        o.out = Stdio::Null;
        o.err = Stdio::Null;
        auto p = spawn_process(o);
        if (!p) {
            ADD_FAILURE() << flatten(p.error());
            return;
        }
        process_ = std::move(*p);
        EXPECT_TRUE(process_.stdin_pipe.write_all(text).has_value());
        process_.stdin_pipe.close();
    }
    ~XclipOwner() {
        if (!process_.valid()) return;
        (void)process_.kill();
        (void)process_.wait();
    }

private:
    Process process_;
};

// Waits until the sequence moves on from `from`.
std::uint32_t next_sequence(std::uint32_t from) {
    for (int i = 0; i < 200; ++i) {
        auto s = platform_clipboard_sequence();
        if (s != from) return s;
        std::this_thread::sleep_for(10ms);
    }
    return from;
}

TEST(ClipboardX11, OtherOwnersAndTheExclusionMarker) {
    if (!get_env("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::ClipboardTestLock turn;
    auto start = platform_clipboard_sequence();
    ASSERT_NE(start, 0u);
    {
        XclipOwner owner("plain text", "UTF8_STRING");
        ASSERT_NE(next_sequence(start), start);
        EXPECT_EQ(exclusion_format_present(), false);
        // The reader's waits are short by design; a loaded machine may need another try.
        std::string text = "<error>";
        for (int attempt = 0; attempt < 5 && text == "<error>"; ++attempt) {
            text = read_clipboard_text().value_or("<error>");
            if (text == "<error>") std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(text, "plain text");
    }
    start = platform_clipboard_sequence();
    {
        XclipOwner marked("hidden", std::string(kExclusionFormat));
        ASSERT_NE(next_sequence(start), start);
        EXPECT_EQ(exclusion_format_present(), true);
        auto seq = clipboard_sequence();
        ASSERT_FALSE(seq.has_value());
        EXPECT_EQ(seq.error().message, "concealed or unavailable");
        auto read = read_clipboard_text();
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, "concealed or unavailable");
    }
    // A clipboard without an owner holds no text.
    EXPECT_FALSE(platform_read_clipboard_text().has_value());
}

}  // namespace
}  // namespace tarnvex
