// The media loop's input link over a stand-in `--input` child.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>

#include "host/src/nearby_input_link.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// Points LOCALAPPDATA at a temporary folder before asking for the state folder, so the input
// permission set here stays out of the user's own settings. TearDown restores the saved value,
// which may be absent.
class InputLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef SIGPIPE
        // Writing to a pipe whose child has exited would otherwise end the whole test process by
        // signal instead of returning an error.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        saved_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", home_.path());
        auto dir = state_dir();
        ASSERT_TRUE(dir && ensure_state_dir(*dir));
        ASSERT_TRUE(set_permission("input", true).has_value());
    }
    void TearDown() override { set_env("LOCALAPPDATA", saved_); }
    test::TempDir home_;
    std::optional<std::string> saved_;
};

TEST_F(InputLinkTest, StartsForwardsAndDecodes) {
    InputHelperOptions o;
    SpawnOptions c;
    c.program = test::test_program_path("tx-fake-input-helper");
    c.args = {"ready"};
    o.command = c;
    auto starter = input_helper_starter(o);
    std::vector<std::string> replies;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto started = co_await starter();
            EXPECT_TRUE(started.has_value());
            if (!started) co_return;
            InputCommand events{input_command::Events{}};
            InputCommand deny{input_command::Paste{"deny"}};
            // Both commands go through the same link in turn, so the second shows that the child
            // still answers after the first. A reply and an error both become text, which keeps
            // replies at two entries.
            for (const InputCommand* command : {&events, &deny}) {
                auto r = co_await (*started)->forward(*command);
                replies.push_back(r ? reply_debug_text(*r) : flatten(r.error()));
            }
        },
        asio::detached);
    io.run();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NE(replies[0].find("Ok"), std::string::npos) << replies[0];
    EXPECT_NE(replies[1].find("Denied"), std::string::npos) << replies[1];
    auto decode = input_batch_decoder();
    // A lone bracket is unfinished JSON and is refused, while an empty array is a valid batch with
    // no events.
    const std::string one = "[";
    EXPECT_FALSE(decode(std::span(reinterpret_cast<const std::uint8_t*>(one.data()), one.size())).has_value());
    const std::string empty = "[]";
    EXPECT_TRUE(decode(std::span(reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size())).has_value());
}

}  // namespace
}  // namespace tarnvex
