// Start at sign-in, through the installed copy of the host.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

namespace fs = std::filesystem;

std::string exe(std::string name) {
#ifdef _WIN32
    name += ".exe";
#endif
    return name;
}

// Googletest builds a new fixture for each test, so each starts with its own home folder and an
// empty bin folder. SetUp only works out where the shortcut should appear; the host under test has
// to create it. Tests that need the installed copy call install() themselves, because its absence
// is one of the cases.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = join_path(join_path(home_.path(), ".local"), "bin");
        fs::create_directories(fs::u8path(bin_));
        installed_ = join_path(bin_, exe("tarnvex-host"));
#ifdef _WIN32
        appdata_ = join_path(home_.path(), "AppData");
        shortcut_ = appdata_ + "\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\tarnvex-host.lnk";
        std::string ps_dir = join_path(home_.path(), "sys") + "\\System32\\WindowsPowerShell\\v1.0";
        fs::create_directories(fs::u8path(ps_dir));
        // The fake PowerShell is copied to the usual place below a private SystemRoot, so a host
        // that finds PowerShell through that variable starts the fake. Its source path is relative
        // to the folder of the built host.
        fs::copy_file(fs::u8path(join_path(parent_path(test::program_path("tarnvex-host")), "..\\tests\\tx-fake-powershell.exe")),
                      fs::u8path(join_path(ps_dir, "powershell.exe")));
        // These are the defaults of a working run: the fake is told to write, and it records its
        // call in ps-record, which the tests read back. Single runs override them through the last
        // argument of run().
        env_ = {{"APPDATA", appdata_}, {"SystemRoot", join_path(home_.path(), "sys")},
                {"FAKE_PS_WRITE", "1"}, {"FAKE_PS_RECORD", join_path(home_.path(), "ps-record")}};
#else
        shortcut_ = join_path(home_.path(), ".config/autostart/tarnvex-host.desktop");
        // An entry without a value removes the variable. A value inherited from the tester's own
        // session could otherwise move the autostart entry away from .config in the private home.
        env_ = {{"XDG_CONFIG_HOME", std::nullopt}};
#endif
    }
    void install() {
        // This makes a real copy, not a link, because a link at the installed path is refused.
        fs::copy_file(fs::u8path(test::program_path("tarnvex-host")), fs::u8path(installed_),
                      fs::copy_options::overwrite_existing);
    }
    Captured run(const std::string& program, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
        auto env = env_;
        // The extra entries go after the defaults, so an override such as FAKE_PS_WRITE=0 relies
        // on the later entry for a name winning. They change a copy of env_, so they last for one
        // run only.
        for (auto& m : more) env.push_back(m);
        return test::run_program(program, home_.path(), std::move(args), {}, env);
    }

    test::TempDir home_;
    std::string bin_, installed_, shortcut_, appdata_;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(Startup, OnlyTheInstalledCopyCanRegister) {
    // Turning startup off works from a copy that is not installed, and with nothing registered.
    auto off = run(test::program_path("tarnvex-host"), {"startup", "off"});
    EXPECT_EQ(off.exit_code, 0) << off.err;
    EXPECT_EQ(test::status_value(off.out, "Start at login"), "off");

    // Not installed at all: the system's own error for the missing file.
    auto absent = run(test::program_path("tarnvex-host"), {"startup", "on"});
    EXPECT_EQ(absent.exit_code, 1);
    // Only the prefix is compared, since the rest is the system's wording.
    EXPECT_TRUE(absent.err.starts_with("Error: ")) << absent.err;
    install();
    // The installed file now exists with the same content as the program being run, so the refusal
    // depends on which file runs, not on what it contains.
    auto outside = run(test::program_path("tarnvex-host"), {"startup", "on"});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_EQ(outside.err, "Error: enable startup from the installed helper in ~/.local/bin\n");
    EXPECT_FALSE(test::path_exists(shortcut_));

    // The words are case-sensitive. This program is also outside the installed place, yet the
    // error is about the word, so the word is checked first.
    auto word = run(test::program_path("tarnvex-host"), {"startup", "Video"});
    EXPECT_EQ(word.err, "Error: choose startup on, video or off\n");
}

TEST_F(Startup, InstalledCopyWritesTheShortcutAndUninstallRemovesIt) {
    // Wine gives every process its own SystemRoot, so the stand-in PowerShell is never reached.
    TX_SKIP_UNDER_WINE("Wine overrides SystemRoot");
    install();
    auto on = run(installed_, {"startup", "on"});
    ASSERT_EQ(on.exit_code, 0) << on.err;
    EXPECT_EQ(test::status_value(on.out, "Start at login"), "on");
    ASSERT_TRUE(test::path_exists(shortcut_));
#ifdef _WIN32
    auto record = test::read_text_file(join_path(home_.path(), "ps-record")).value();
    // The record starts with the shortcut's target and argument, followed by the PowerShell
    // options. Only the beginning of the script is compared, so the rest of it can change without
    // breaking this test.
    EXPECT_TRUE(record.starts_with(installed_ + "\n--agent\n4\n-NoProfile\n-NonInteractive\n-Command\n\n$ErrorActionPreference"))
        << record;
#else
    auto entry = test::read_text_file(shortcut_).value();
    // The newlines on both sides make this match a whole line, so an extra argument after --agent
    // would fail. The program path must be in quotes.
    EXPECT_NE(entry.find("\nExec=\"" + installed_ + "\" --agent\n"), std::string::npos) << entry;
#endif

    // With the launcher beside the installed host, the shortcut starts the launcher.
    test::write_text_file(join_path(bin_, exe("Quenmark")), "launcher");
    // The launcher is a text file that could not run, so its presence beside the host is enough to
    // be chosen. There is no "startup off" in between: the new registration must replace the old
    // one.
    auto video = run(installed_, {"startup", "video"});
    ASSERT_EQ(video.exit_code, 0) << video.err;
#ifdef _WIN32
    record = test::read_text_file(join_path(home_.path(), "ps-record")).value();
    EXPECT_TRUE(record.starts_with(join_path(bin_, "Quenmark.exe") + "\n--agent-video\n")) << record;
#else
    entry = test::read_text_file(shortcut_).value();
    EXPECT_NE(entry.find("\nExec=\"" + join_path(bin_, "Quenmark") + "\" --agent-video\n"), std::string::npos)
        << entry;
#endif

    auto gone = run(installed_, {"uninstall"});
    ASSERT_EQ(gone.exit_code, 0) << gone.err;
    EXPECT_FALSE(test::path_exists(shortcut_));
}

#ifdef _WIN32
TEST_F(Startup, ShortcutMustExistAfterPowerShell) {
    TX_SKIP_UNDER_WINE("Wine overrides SystemRoot");
    install();
    auto silent = run(installed_, {"startup", "on"}, {{"FAKE_PS_WRITE", "0"}});
    EXPECT_EQ(silent.err, "Error: could not create login shortcut\n");
    // FAKE_PS_WRITE is still 1 from the defaults here, so the exit code is the only difference
    // from a working run.
    auto failing = run(installed_, {"startup", "on"}, {{"FAKE_PS_EXIT", "1"}});
    EXPECT_EQ(failing.err, "Error: could not create login shortcut\n");
    auto missing = run(installed_, {"startup", "on"}, {{"APPDATA", std::nullopt}});
    EXPECT_EQ(missing.err, "Error: missing APPDATA\n");
    auto no_root = run(installed_, {"startup", "on"}, {{"SystemRoot", std::nullopt}});
    EXPECT_EQ(no_root.err, "Error: missing SystemRoot\n");
}
#else
// The same program copied to this path is accepted in the test above, so it is the link itself
// that causes the refusal, and no autostart entry may be left behind.
TEST_F(Startup, InstalledHostThatIsALinkIsRefused) {
    fs::create_symlink(fs::u8path(test::program_path("tarnvex-host")), fs::u8path(installed_));
    auto r = run(installed_, {"startup", "on"});
    EXPECT_EQ(r.err, "Error: enable startup from the installed helper in ~/.local/bin\n");
    EXPECT_FALSE(test::path_exists(shortcut_));
}
#endif

}  // namespace
}  // namespace tarnvex
