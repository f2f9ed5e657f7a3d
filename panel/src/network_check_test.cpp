// The panel's network check runs the host's rules in its own process: the same lines and verdict
// as the host's network-health command, without the host's closing line.
#include <gtest/gtest.h>

#include "panel/src/panel.h"
#include "tests/support/test_support.h"

namespace tarnvex::panel {
namespace {

TEST(PanelNetworkHealth, MatchesTheHostCommandWithoutItsLastLine) {
    test::TempDir dir;
    auto host = test::run_host(dir.path(), {"network-health"});
    ASSERT_EQ(host.exit_code, 0) << host.err;
    NetworkHealth panel = default_env().network_health(Live{});
    ASSERT_FALSE(panel.lines.empty());
    EXPECT_NE(panel.lines.back(), "Open Helper → Overview to start or check an invitation.");
    panel.lines.push_back("Open Helper → Overview to start or check an invitation.");
    EXPECT_EQ(test::strip_cr(host.out), network_health_text(panel) + "\n");
}

}  // namespace
}  // namespace tarnvex::panel
