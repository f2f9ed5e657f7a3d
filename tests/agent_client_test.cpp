// Stream clients and the agent start where no agent can answer; in the Windows build under Wine
// this runs the Winsock paths up to the point where Wine lacks AF_UNIX.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using test::run_host;

TEST(AgentClients, WithoutAnAgent) {
    test::TempDir home;
    for (std::string mode : {"--stdio", "--video", "--video-hevc-ultra", "--input"}) {
        SCOPED_TRACE(mode);
        auto r = run_host(home.path(), {mode});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    }
    auto status = run_host(home.path(), {"--desktop-status"}, "check\ncheck\r\n");
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out, "windows-waiting\nwindows-waiting\n");
    auto bad = run_host(home.path(), {"--desktop-status"}, "check\nCheck\n");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "windows-waiting\n");
    EXPECT_EQ(bad.err, "Error: invalid desktop query\n");
}

TEST(AgentClients, AgentStartWithoutLocalSocketsFailsCleanly) {
    if (!test::running_under_wine()) GTEST_SKIP() << "the Linux run starts real agents";
    test::TempDir home;
    for (int i = 0; i < 2; ++i) {
        auto r = run_host(home.path(), {"--agent-video"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
        // The lock went with the process: the second start fails the same way, not as "another".
        EXPECT_EQ(r.err.find("another desktop agent"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(test::path_exists(join_path(join_path(home.path(), ".tarnvex"), "agent.lock")));
    EXPECT_FALSE(test::path_exists(join_path(join_path(home.path(), ".tarnvex"), "agent-mode")));
}

}  // namespace
}  // namespace tarnvex
