// The console commands of tarnvex-host, run as a user would run them.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using test::run_host;

// Compared with the whole output, so a change in the help text has to be made here too.
const char* const kUsage =
    "tarnvex-host doctor | status | network-health | clipboard on/off | copy on/off | paste on/off | files on/off | "
    "metrics on/off | uninstall\n"
    "Copy allows viewer reads. Paste allows viewer writes. Files go to ~/tarnvex-inbox.\n"
    "On macOS and Windows start --agent locally, or --agent-video for screen sharing.\n"
    "Start at login    tarnvex-host startup on|video|off (on starts clipboard only)\n"
    "Nearby sharing    tarnvex-host nearby [saved | allow | forget]\n"
    "Nearby TLS 1.3    tarnvex-host encryption hybrid|standard\n"
    "Nearby controls   tarnvex-host audit | disconnect SESSION_ID\n"
    "Status icon only  tarnvex-host tray\n"
    "Check online with check-updates and download-update VERSION. Run upgrade from newer installer media or "
    "rollback to restore the previous binary.\n"
    "Direct Desktop keyboard and mouse    tarnvex-host input on/off\n";

const char* const kAgentUsage =
    "Error: usage: tarnvex-host --agent | --agent-video | --stdio | --video | --video-vaapi | --video-hevc-high | "
    "--video-hevc-ultra\n";


// Each test runs the program in a new home, so it starts with default settings and no state folder
// of its own making.
class Cli : public ::testing::Test {
protected:
    std::string state(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), ".tarnvex");
        return name.empty() ? dir : join_path(dir, name);
    }
    Captured run(std::vector<std::string> args) { return run_host(home_.path(), std::move(args)); }
    test::TempDir home_;
};

TEST_F(Cli, VersionAndUsage) {
    auto v = run({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "tarnvex-host 0.18.2\n");
    // No arguments at all count as a request for help, with exit code 0.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"--help"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    // Other letter case is not a command: the agent entry refuses it.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"HELP"}, {"--Version"}, {"copy", "ON"}, {"copy", "of"}, {"a", "b", "c", "d"},
          {"encryption", "maybe"}, {"drosk", "status", "x"}}) {
        // A known command with a wrong or surplus word is not recognised either. It ends with the
        // agent's usage text on the error stream and nothing on the output.
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kAgentUsage) << args[0];
    }
}

TEST_F(Cli, StatusBlockShowsPermissions) {
    auto r = run({"status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Values start after 17 characters, so "Program" is followed by ten spaces.
    EXPECT_TRUE(r.out.starts_with("Quenmark Helper v0.18.2 (windows)\nProgram          ")) << r.out;
    EXPECT_EQ(test::status_value(r.out, "Program"), test::program_path("tarnvex-host"));
    EXPECT_EQ(test::status_value(r.out, "Nearby TLS 1.3"), "X25519 + ML-KEM-768");
    EXPECT_NE(r.out.find("\n\nPermissions\n"), std::string::npos);
    for (const char* label : {"Copy from host", "Paste to host", "Receive files", "Desktop input"})
        EXPECT_EQ(test::status_value(r.out, label), "off") << label;
    // Metrics are the one setting here that is on without having been chosen.
    EXPECT_EQ(test::status_value(r.out, "Nearby metrics"), "on");
}

TEST_F(Cli, PermissionWordsSwitchOnAndOff) {
    struct Case {
        const char* word;
        const char* label;
        // True where the file in the state folder means "off" instead of "on".
        bool inverted;
    } cases[] = {
        {"copy", "Copy from host", false},  {"paste", "Paste to host", false},
        {"files", "Receive files", false},  {"input", "Desktop input", false},
        {"metrics", "Nearby metrics", true},
    };
    for (const auto& c : cases) {
        auto on = run({c.word, "on"});
        ASSERT_EQ(on.exit_code, 0) << c.word << ": " << on.err;
        EXPECT_EQ(test::status_value(on.out, c.label), "on") << c.word;
        auto off = run({c.word, "off"});
        ASSERT_EQ(off.exit_code, 0) << off.err;
        EXPECT_EQ(test::status_value(off.out, c.label), "off") << c.word;
        // Checked after "off": disable-metrics exists in the metrics round, and the other rounds
        // must not create it.
        EXPECT_EQ(test::path_exists(state("disable-metrics")), c.inverted);
        // Turns metrics on again so that the rest of the test starts from the default.
        if (c.inverted) run({c.word, "on"});
    }
    // Copy and paste were both left off by the loop, so this one word must have switched both.
    auto both = run({"clipboard", "on"});
    EXPECT_EQ(test::status_value(both.out, "Copy from host"), "on");
    EXPECT_EQ(test::status_value(both.out, "Paste to host"), "on");

    auto standard = run({"encryption", "standard"});
    ASSERT_EQ(standard.exit_code, 0);
    EXPECT_EQ(test::status_value(standard.out, "Nearby TLS 1.3"), "X25519");
    EXPECT_TRUE(test::path_exists(state("standard-tls")));
    auto hybrid = run({"encryption", "hybrid"});
    EXPECT_EQ(test::status_value(hybrid.out, "Nearby TLS 1.3"), "X25519 + ML-KEM-768");
    // The same setting under its file's name: "on" here means the same as "encryption standard".
    auto tls_on = run({"standard-tls", "on"});
    EXPECT_EQ(test::status_value(tls_on.out, "Nearby TLS 1.3"), "X25519");

    // "encryption maybe" gets the agent's usage, but "on" has the form of a permission switch. It
    // therefore reaches that command, which does not know the word "encryption".
    auto wrong = run({"encryption", "on"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_EQ(wrong.err, "Error: expected input, clipboard, copy, paste, metrics or files\n");
    EXPECT_EQ(wrong.out, "");
}

TEST_F(Cli, FlagWithContentIsReallySwitchedOn) {
    test::make_dir(state());
    test::write_text_file(state("allow-copy"), "1");
    // A flag file with content does not count as set; the permission stays off.
    EXPECT_EQ(test::status_value(run({"status"}).out, "Copy from host"), "off");
    auto r = run({"copy", "on"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Switching on must change the existing file, as its mere presence is not enough.
    EXPECT_EQ(test::status_value(r.out, "Copy from host"), "on");
}

TEST_F(Cli, FlagThatIsADirectoryFailsWithTheSystemError) {
    // The folder is made by hand because no command has run in this home yet.
    test::make_dir(state());
    test::make_dir(state("allow-files"));
    auto r = run({"files", "on"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Cli, PortIsCheckedAndStored) {
    auto bad = run({"port", "80"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Error: Use a TCP port from 1024 to 65535.\n");
    // A refused port must leave nothing behind in the state folder.
    EXPECT_FALSE(test::path_exists(state("nearby-port")));
    // One above the range, a sign without digits, a negative number, a leading space, an empty
    // text and a trailing letter.
    for (const char* text : {"65536", "+", "-1", " 9000", "", "9k"})
        EXPECT_EQ(run({"port", text}).err, "Error: Use a TCP port from 1024 to 65535.\n") << text;

    auto good = run({"port", "9000"});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(good.out, "New invitations will use TCP 9000.\n");
    EXPECT_EQ(test::read_text_file(state("nearby-port")), "9000\n");
    // A leading plus is accepted, but the number is stored without it. The second call also shows
    // that an existing port is replaced.
    EXPECT_EQ(run({"port", "+8155"}).out, "New invitations will use TCP 8155.\n");
    EXPECT_EQ(test::read_text_file(state("nearby-port")), "8155\n");
    EXPECT_EQ(test::count_temporary_files(state()), 0);
}

TEST_F(Cli, PortThatCannotBeStoredLeavesNoTemporaryFile) {
    test::make_dir(state());
    test::make_dir(state("nearby-port"));
    // With an entry inside, the directory cannot be replaced by a file or removed as an empty one,
    // so storing the port has to fail.
    test::write_text_file(state("nearby-port/keep"), "x");
    auto r = run({"port", "9000"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The failed attempt must also clean up what it wrote under a temporary name.
    EXPECT_EQ(test::count_temporary_files(state()), 0);
}

TEST_F(Cli, MissingOrRelativeProfileIsReported) {
    // nullopt takes the variable out of the program's environment, while a string sets it.
    auto missing = run_host(home_.path(), {"copy", "on"}, {}, {{"LOCALAPPDATA", std::nullopt}});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Error: missing user profile\n");
    // A relative folder is refused, because the state would otherwise depend on where the program
    // was started.
    auto relative = run_host(home_.path(), {"copy", "on"}, {}, {{"LOCALAPPDATA", "rel"}});
    EXPECT_EQ(relative.err, "Error: invalid user profile\n");
    // The stream clients need the profile as well and report the same error.
    auto agent = run_host(home_.path(), {"--stdio"}, {}, {{"LOCALAPPDATA", std::nullopt}});
    EXPECT_EQ(agent.err, "Error: missing user profile\n");
}

TEST_F(Cli, UninstallClearsPermissionsButKeepsMetricsChoice) {
    // Sets each flag that uninstall is expected to clear; "clipboard" stands for copy and paste.
    for (const char* w : {"clipboard", "files", "input", "standard-tls"}) run({w, "on"});
    run({"metrics", "off"});
    // Stands in for the saved earlier program, which has to go together with the permissions.
    test::write_text_file(state("previous-host.bin"), "backup");
    auto r = run({"uninstall"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Sharing permissions cleared. Close the agent and run Uninstall-tarnvex.cmd next to tarnvex-host.exe to "
              "remove the program.\n");
    for (const char* f : {"allow-copy", "allow-paste", "allow-files", "allow-input", "standard-tls",
                          "previous-host.bin"})
        EXPECT_FALSE(test::path_exists(state(f))) << f;
    // This file means that metrics are off. Removing it with the others would turn them on again
    // against the user's choice.
    EXPECT_TRUE(test::path_exists(state("disable-metrics")));
}

}  // namespace
}  // namespace tarnvex
