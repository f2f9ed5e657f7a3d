/*
 * Checks the manager's texts, button states, encoder slot and program starts without a window. The
 * view tests fill ManagerFacts by hand and change it step by step, so later expectations build on
 * earlier assignments.
 */
#include "host/src/manager.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

TEST(ManagerView, StatusLinesAndButtonsFollowTheProbe) {
    ManagerFacts facts;
    facts.agent = false;
    ManagerView stopped = manager_view(facts);
    EXPECT_EQ(stopped.status, "Desktop agent stopped");
    EXPECT_TRUE(stopped.mode_buttons);
    EXPECT_EQ(stopped.encoders, "Checking video encoders...\nChoose a mode to start.");

    facts.agent = true;
    facts.activity = "Screen sharing";
    facts.encoders = "H.264 hardware";
    ManagerView running = manager_view(facts);
    EXPECT_EQ(running.status, "Agent running  /  Screen sharing");
    EXPECT_FALSE(running.mode_buttons);
    EXPECT_EQ(running.encoders, "H.264 hardware\nTo switch modes, stop the current agent from the tray.");

    // A failed probe disables the mode buttons and does not claim a running agent.
    facts.agent = std::unexpected(make_error("Access is denied"));
    ManagerView failed = manager_view(facts);
    EXPECT_EQ(failed.status, "Status unavailable");
    EXPECT_FALSE(failed.mode_buttons);
    // The encoder text set in the previous step is still shown, since a failed probe affects just
    // the status, the buttons and the closing hint.
    EXPECT_EQ(failed.encoders, "H.264 hardware\nChoose a mode to start.");
}

TEST(ManagerView, PermissionLine) {
    ManagerFacts facts;
    EXPECT_EQ(manager_view(facts).permissions,
              "Copy off     Paste off     Files off     Control off\nStart at login off");
    // Mixed values make a swapped pair of flags visible, which all-on or all-off would hide.
    facts.copy = facts.files = facts.startup = true;
    EXPECT_EQ(manager_view(facts).permissions, "Copy on     Paste off     Files on     Control off\nStart at login on");
    facts.paste = facts.input = true;
    facts.files = false;
    EXPECT_EQ(manager_view(facts).permissions, "Copy on     Paste on     Files off     Control on\nStart at login on");
}

TEST(ManagerEncoderSlot, KeepsTheFirstText) {
    // The slot is global to the process and has no reset, so this test needs to be the first to
    // store a text in its process.
    store_encoder_text("first");
    store_encoder_text("second");
    EXPECT_EQ(encoder_text_slot(), "first");
}

TEST(ManagerButtons, ModeArguments) {
    EXPECT_EQ(mode_argument(kManagerClipboardOnly), "--agent");
    EXPECT_EQ(mode_argument(kManagerStartVideo), "--agent-video");
    EXPECT_EQ(mode_argument(kManagerStatusIcon), "tray");
    EXPECT_FALSE(mode_argument(kManagerPairNearby));
    // An id that belongs to no mode button yields no argument.
    EXPECT_FALSE(mode_argument(2));
}

// The grace is raised to 1500 ms so that printing the version has time to finish before the single
// check.
TEST(ManagerStartMode, ChildThatEndsAtOnceIsAnExistingAgent) {
    // Whatever its exit code: here 0.
    auto started = start_mode(test::program_path("tarnvex-host"), "--version", std::chrono::milliseconds(1500));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, kExistingAgentError);
}

TEST(ManagerStartMode, MissingProgramFails) {
    test::TempDir dir;
    auto started = start_mode(dir.file("missing-host"), "--agent");
    ASSERT_FALSE(started);
    // A spawn failure must keep its own message rather than be reported as an agent that already
    // runs.
    EXPECT_NE(started.error().message, kExistingAgentError);
    EXPECT_FALSE(start_nearby_window(dir.file("missing-host")));
}

}  // namespace
}  // namespace tarnvex
