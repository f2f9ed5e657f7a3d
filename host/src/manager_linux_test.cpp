/*
 * Runs the start functions against small shell scripts that record their arguments in a file,
 * which proves what the child really received. It also pins the Linux answer to a nearby question.
 */
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "host/src/manager.h"
#include "host/src/nearby_window.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

TEST(ManagerStartMode, RunningChildIsLeftRunning) {
    test::TempDir dir;
    std::string script = dir.file("agent");
    // The one-second sleep outlasts the default 200 ms grace, so the start counts as successful.
    test::write_text_file(script, "#!/bin/sh\necho \"$1\" > \"$0.args\"\nsleep 1\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    EXPECT_TRUE(start_mode(script, "--agent-video"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(test::read_text_file(script + ".args"), "--agent-video\n");
}

TEST(ManagerStartMode, NearbyWindowGetsTheSingleWord) {
    test::TempDir dir;
    std::string script = dir.file("host");
    // Writing to a temporary name and renaming it keeps the polling loop from reading a
    // half-written file.
    test::write_text_file(script, "#!/bin/sh\necho \"$# $1\" > \"$0.part\" && mv \"$0.part\" \"$0.args\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    ASSERT_TRUE(start_nearby_window(script));
    for (int i = 0; i < 100 && !test::path_exists(script + ".args"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::read_text_file(script + ".args"), "1 --nearby-window\n");
}

TEST(NearbyQuestions, LinuxAnswersNo) { EXPECT_FALSE(confirm_nearby(nullptr, "Use local address 10.0.0.2?")); }

}  // namespace
}  // namespace tarnvex
