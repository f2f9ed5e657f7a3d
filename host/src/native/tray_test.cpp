/*
 * Checks the menu rows, the tooltip and banner texts, and the toggles behind the menu, without
 * opening a window. The menu and look tests pass in hand-made values and compare the results with
 * literal tables, so a changed text, order or id in tray.cpp shows up here. The TrayToggle tests
 * change stored flags instead, so their fixture first points the data directories at a temporary
 * one and afterwards puts the old environment back.
 */
#include "host/src/native/tray.h"

#include <gtest/gtest.h>

#include "host/src/startup.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// The field order is that of the brace lists in the tables below: id, text, greyed, checked.
struct Row {
    unsigned id;
    std::string text;  // "-" for a separator
    bool greyed;
    bool checked;
};

std::vector<Row> rows(const std::vector<TrayMenuItem>& items) {
    std::vector<Row> out;
    // A separator is reduced to id 0 and "-", so whatever its other fields hold is not compared.
    for (auto& i : items) out.push_back(i.separator ? Row{0, "-", false, false} : Row{i.id, i.text, i.greyed, i.checked});
    return out;
}

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
    // A failed ASSERT returns from this helper, so the loop cannot index past the end of a shorter
    // list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t n = 0; n < want.size(); ++n) {
        // Counts from 1, so "item 6" in a failure is the sixth row of the table.
        SCOPED_TRACE("item " + std::to_string(n + 1));
        EXPECT_EQ(got[n].id, want[n].id);
        EXPECT_EQ(got[n].text, want[n].text);
        EXPECT_EQ(got[n].greyed, want[n].greyed);
        EXPECT_EQ(got[n].checked, want[n].checked);
    }
}

// The flags come in the order of the menu rows they check: input, copy, paste, files, startup,
// metrics.
TrayReadings readings(bool input, bool copy, bool paste, bool files, bool startup, bool metrics,
                      std::string activity = "Idle") {
    TrayReadings r;
    r.input = input;
    // Filled by position, in the order copy, paste, files.
    r.sharing = {copy, paste, files};
    r.startup = startup;
    r.metrics = metrics;
    r.activity = std::move(activity);
    return r;
}

TEST(TrayMenu, VideoAgentShowsEveryItemWithItsChecks) {
    // The flags alternate, so neighbouring rows differ and a check mark wired to the flag next to
    // it would fail.
    auto items = tray_menu_items(TrayMode::Video, readings(true, false, true, false, true, false, "Screen sharing"));
    // The tables spell out the release version, so they have to change together with
    // kReleaseVersionText.
    expect_rows(rows(items), {
        {0, "Quenmark Helper v0.18.2 \u00b7 Screen sharing", true, false},
        {0, "Video enabled", true, false},
        {0, "Hardware KVM activity is not visible here", true, false},
        {12, "Open Quenmark Helper", false, false},
        {0, "-", false, false},
        {1, "Keyboard and mouse", false, true},
        {2, "Copy from this PC", false, false},
        {3, "Paste to this PC", false, true},
        {4, "Receive files", false, false},
        {5, "Start at sign-in (enable with video)", false, true},
        {13, "Share performance metrics with Quenmark", false, false},
        {0, "-", false, false},
        {9, "Allow one unattended connection\u2026", false, false},
        {6, "Create Nearby code", false, false},
        {7, "Invite remembered viewer", false, false},
        {8, "Forget remembered viewer\u2026", false, false},
        {0, "-", false, false},
        {10, "Stop agent and quit", false, false},
    });
    // The ellipsis is the one character U+2026, in UTF-8.
    EXPECT_EQ(items[12].text.substr(items[12].text.size() - 3), "\xE2\x80\xA6");
}

TEST(TrayMenu, ClipboardAgentGreysInputAndHasNoNearbyItems) {
    // These flags are the reverse of those in the video test, so the two tests together see each
    // flag both on and off. The table has 13 rows against 18 there: the four Nearby items and
    // their separator are gone.
    auto items = tray_menu_items(TrayMode::Clipboard, readings(false, true, false, true, false, true));
    expect_rows(rows(items), {
        {0, "Quenmark Helper v0.18.2 \u00b7 Idle", true, false},
        {0, "Clipboard only", true, false},
        {0, "Hardware KVM activity is not visible here", true, false},
        {12, "Open Quenmark Helper", false, false},
        {0, "-", false, false},
        {1, "Keyboard and mouse", true, false},
        {2, "Copy from this PC", false, true},
        {3, "Paste to this PC", false, false},
        {4, "Receive files", false, true},
        {5, "Start at sign-in", false, false},
        {13, "Share performance metrics with Quenmark", false, true},
        {0, "-", false, false},
        {10, "Stop agent and quit", false, false},
    });
}

TEST(TrayMenu, StatusMonitorGreysEveryChangeButStillShowsTheFlags) {
    // The first row shows the activity as given, even for the monitor, whereas tray_look replaces
    // it with "Desktop agent stopped".
    auto items = tray_menu_items(TrayMode::StatusOnly, readings(true, true, true, true, true, true, "Status unavailable"));
    expect_rows(rows(items), {
        {0, "Quenmark Helper v0.18.2 \u00b7 Status unavailable", true, false},
        {0, "Status only \u00b7 Desktop agent stopped", true, false},
        {0, "Hardware KVM activity is not visible here", true, false},
        {12, "Open Quenmark Helper", false, false},
        {0, "-", false, false},
        {1, "Keyboard and mouse", true, true},
        {2, "Copy from this PC", true, true},
        {3, "Paste to this PC", true, true},
        {4, "Receive files", true, true},
        {5, "Start at sign-in", true, true},
        {13, "Share performance metrics with Quenmark", true, true},
        {0, "-", false, false},
        {10, "Quit status monitor", false, false},
    });
}

TEST(TrayLook, TooltipIconAndBannerFollowActivityAndReceiver) {
    // The rows include a transfer on its own, which makes the icon active without raising a
    // banner, and a monitor given "Screen sharing", which must stay inactive.
    struct Case {
        bool status_only;
        const char* activity;
        bool receiving;
        bool active;
        const char* tooltip;
        const char* banner;  // null: hidden
    } cases[] = {
        {false, "Idle", false, false, "Quenmark Helper \u00b7 Idle", nullptr},
        {false, "Idle", true, true, "Quenmark Helper \u00b7 Idle \u00b7 Receiving file", nullptr},
        {false, "Screen sharing", false, true, "Quenmark Helper \u00b7 Screen sharing",
         "Quenmark  \u00b7  Screen sharing  \u00b7  Stop agent"},
        {false, "Screen + remote control", true, true, "Quenmark Helper \u00b7 Screen + remote control \u00b7 Receiving file",
         "Quenmark  \u00b7  Screen + remote control  \u00b7  Stop agent"},
        {false, "Status unavailable", false, true, "Quenmark Helper \u00b7 Status unavailable",
         "Quenmark  \u00b7  Status unavailable  \u00b7  Stop agent"},
        {true, "Screen sharing", false, false, "Quenmark Helper \u00b7 Desktop agent stopped", nullptr},
        {true, "Idle", true, true, "Quenmark Helper \u00b7 Desktop agent stopped \u00b7 Receiving file", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.activity) + (c.status_only ? " monitor" : " agent") + (c.receiving ? " receiving" : ""));
        auto look = tray_look(c.status_only, c.activity, c.receiving);
        EXPECT_EQ(look.active, c.active);
        EXPECT_EQ(look.tooltip, c.tooltip);
        // The one banner pointer sets two expectations: null means that the banner is hidden and
        // also that its text is empty.
        EXPECT_EQ(look.banner, c.banner != nullptr);
        EXPECT_EQ(look.banner_text, c.banner ? c.banner : "");
        // The tooltip field holds 128 UTF-16 units with the terminating NUL.
        EXPECT_LT(look.tooltip.size(), 128u);
    }
}

// The ids are written as numbers, so renumbering TrayCommand fails here. Id 10, the quit item,
// stands for those that open no Nearby window.
TEST(TrayMenu, NearbyItemsStartTheWindowWithTheirWord) {
    EXPECT_EQ(nearby_window_args(6), (std::vector<std::string>{"--nearby-window"}));
    EXPECT_EQ(nearby_window_args(7), (std::vector<std::string>{"--nearby-window", "saved"}));
    EXPECT_EQ(nearby_window_args(8), (std::vector<std::string>{"--nearby-window", "forget"}));
    EXPECT_EQ(nearby_window_args(9), (std::vector<std::string>{"--nearby-window", "allow"}));
    EXPECT_TRUE(nearby_window_args(10).empty());
}

class TrayToggle : public ::testing::Test {
protected:
    void SetUp() override {
        // The old values are saved before the first change; a variable that was not set is kept as
        // an empty optional, and TearDown unsets it again.
        for (auto* name : {"LOCALAPPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "APPDATA"}) saved_.emplace_back(name, get_env(name));
        set_env("LOCALAPPDATA", tmp_.path());
        set_env("USERPROFILE", tmp_.path());
        set_env("APPDATA", tmp_.path());
        // Unset, so that a value inherited from the session running the tests is not used.
        set_env("XDG_CONFIG_HOME", std::nullopt);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) set_env(name, value);
    }
    // The test framework builds a new fixture object for each test, so each one starts with an
    // empty directory and default flags.
    test::TempDir tmp_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Start at sign-in is left out because it depends on a shortcut file; it has its own test below.
TEST_F(TrayToggle, EachItemFlipsItsFlagFromAFreshReading) {
    struct Case {
        unsigned id;
        bool (*read)();
    } cases[] = {
        {kTrayInput, [] { return input_allowed(); }},
        {kTrayCopy, [] { return sharing_flags().copy; }},
        {kTrayPaste, [] { return sharing_flags().paste; }},
        {kTrayFiles, [] { return sharing_flags().files; }},
        {kTrayMetrics, [] { return metrics_enabled(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The starting value is read, not assumed: in a fresh directory metrics is on and the
        // others are off, so the cases cover flips in both directions.
        const bool before = c.read();
        ASSERT_TRUE(apply_tray_toggle(c.id, TrayMode::Video));
        EXPECT_EQ(c.read(), !before);
        // The menu is built from a new reading, which shows that the stored change reaches the
        // check mark.
        auto menu = tray_menu_items(TrayMode::Video, read_tray_state());
        for (auto& item : menu) {
            if (item.id == c.id) {
                EXPECT_EQ(item.checked, !before);
            }
        }
        // The second call must restore the old value; code that only ever set or cleared the flag
        // would fail here.
        ASSERT_TRUE(apply_tray_toggle(c.id, TrayMode::Video));
        EXPECT_EQ(c.read(), before);
    }
}

TEST_F(TrayToggle, InputNeedsVideoAndTheMonitorChangesNothing) {
    auto refused = apply_tray_toggle(kTrayInput, TrayMode::Clipboard);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "start with --agent-video to allow input");
    // The refusal must also leave the stored flag as it was.
    EXPECT_FALSE(input_allowed());

    // The monitor answers with success, not with an error, so the checks after the loop are what
    // prove that nothing was written.
    for (unsigned id : {kTrayInput, kTrayCopy, kTrayPaste, kTrayFiles, kTrayStartup, kTrayMetrics})
        EXPECT_TRUE(apply_tray_toggle(id, TrayMode::StatusOnly));
    auto now = read_tray_state();
    EXPECT_FALSE(now.input || now.sharing.copy || now.sharing.paste || now.sharing.files || now.startup);
    // Metrics is on by default, so it would be off here if the monitor had carried out its toggle.
    EXPECT_TRUE(now.metrics);
}

TEST_F(TrayToggle, StartAtSignInRemovesAnExistingShortcut) {
    TX_SKIP_UNDER_WINE("the Startup folder comes from the prefix under Wine");
    auto shortcut = login_shortcut_path();
    ASSERT_TRUE(shortcut) << flatten(shortcut.error());
    // The temporary directory starts empty, so the folders above the shortcut must be made before
    // the file can be written.
    ASSERT_TRUE(create_directories(parent_path(*shortcut)));
    test::write_text_file(*shortcut, "[Desktop Entry]\n");
    ASSERT_TRUE(startup_enabled());
    // The shortcut exists, so this call takes the "off" branch of apply_tray_toggle; the same call
    // further down finds none and takes "on".
    ASSERT_TRUE(apply_tray_toggle(kTrayStartup, TrayMode::Clipboard));
    EXPECT_FALSE(startup_enabled());
    // Without a shortcut it asks for one; this test program is not the installed host.
    auto on = apply_tray_toggle(kTrayStartup, TrayMode::Clipboard);
    EXPECT_FALSE(on);
    // The failed request must not leave a shortcut behind.
    EXPECT_FALSE(startup_enabled());
}

}  // namespace
}  // namespace tarnvex
