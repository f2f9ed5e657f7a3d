/*
 * Decides what the tray shows and what its menu items do, while the drawing is left to the
 * platform's tray loop. read_tray_state gathers the current flags into one TrayReadings;
 * tray_menu_items turns these into rows, and apply_tray_toggle takes a new set before it writes.
 * The mode from tray_mode steers both: the status monitor may look but not change, and the
 * clipboard agent may not touch input. tray_look works only from what its caller passes in, and
 * stop_requested compares a file in the state directory with the agent's id.
 */
#include "host/src/native/tray.h"

#include "common/helpers.h"
#include "host/src/locks.h"
#include "host/src/native/agent.h"
#include "host/src/startup.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

// status_only wins over video, so tray_mode(true, true) is StatusOnly.
TrayMode tray_mode(bool video, bool status_only) {
    if (status_only) return TrayMode::StatusOnly;
    return video ? TrayMode::Video : TrayMode::Clipboard;
}

TrayReadings read_tray_state() {
    TrayReadings r;
    r.sharing = sharing_flags();
    r.input = input_allowed();
    r.startup = startup_enabled();
    r.metrics = metrics_enabled();
    r.activity = activity_status();
    return r;
}

std::vector<TrayMenuItem> tray_menu_items(TrayMode mode, const TrayReadings& r) {
    const bool monitor = mode == TrayMode::StatusOnly;
    const bool video = mode == TrayMode::Video;
    std::vector<TrayMenuItem> items;
    auto text = [&](unsigned id, std::string t, bool greyed, bool checked) {
        items.push_back(TrayMenuItem{false, id, std::move(t), greyed, checked});
    };
    auto separator = [&] { items.push_back(TrayMenuItem{true, kTrayNone, {}, false, false}); };

    // The three heading rows are greyed and share kTrayNone, so they can never be chosen as a
    // command.
    text(kTrayNone, "Quenmark Helper v" + std::string(kReleaseVersionText) + " \u00b7 " + r.activity, true, false);
    text(kTrayNone,
         monitor ? "Status only \u00b7 Desktop agent stopped" : video ? "Video enabled" : "Clipboard only", true,
         false);
    text(kTrayNone, "Hardware KVM activity is not visible here", true, false);
    text(kTrayOpenPanel, "Open Quenmark Helper", false, false);
    separator();
    // Input can be changed only with video, so both other modes grey it; the check mark still
    // shows the stored flag.
    text(kTrayInput, "Keyboard and mouse", monitor || !video, r.input);
    text(kTrayCopy, "Copy from this PC", monitor, r.sharing.copy);
    text(kTrayPaste, "Paste to this PC", monitor, r.sharing.paste);
    text(kTrayFiles, "Receive files", monitor, r.sharing.files);
    text(kTrayStartup, video ? "Start at sign-in (enable with video)" : "Start at sign-in", monitor, r.startup);
    text(kTrayMetrics, "Share performance metrics with Quenmark", monitor, r.metrics);
    separator();
    // This block brings its own closing separator, so a menu without it does not get two in a row.
    if (video) {
        text(kTrayNearbyAllow, "Allow one unattended connection\u2026", false, false);
        text(kTrayNearbyCode, "Create Nearby code", false, false);
        text(kTrayNearbySaved, "Invite remembered viewer", false, false);
        text(kTrayNearbyForget, "Forget remembered viewer\u2026", false, false);
        separator();
    }
    text(kTrayQuit, monitor ? "Quit status monitor" : "Stop agent and quit", false, false);
    return items;
}

TrayLook tray_look(bool status_only, std::string_view activity, bool receiving) {
    TrayLook look;
    std::string status;
    if (status_only) {
        // The monitor ignores the activity text: only a running file transfer makes its icon
        // active, and it has no banner.
        status = "Desktop agent stopped";
        look.banner = false;
        look.active = receiving;
    } else {
        status = std::string(activity);
        // Any text other than exactly "Idle" raises the banner, so "Status unavailable" is shown
        // to the user instead of passing for idle.
        look.banner = activity != "Idle";
        look.active = look.banner || receiving;
    }
    look.tooltip = "Quenmark Helper \u00b7 " + status;
    if (receiving) look.tooltip += " \u00b7 Receiving file";
    if (look.banner) look.banner_text = "Quenmark  \u00b7  " + std::string(activity) + "  \u00b7  Stop agent";
    return look;
}

Status apply_tray_toggle(unsigned id, TrayMode mode) {
    if (mode == TrayMode::StatusOnly) return {};
    std::string_view word;
    switch (id) {
        case kTrayInput: word = "input"; break;
        case kTrayCopy: word = "copy"; break;
        case kTrayPaste: word = "paste"; break;
        case kTrayFiles: word = "files"; break;
        case kTrayStartup: word = "startup"; break;
        case kTrayMetrics: word = "metrics"; break;
        // An id that is no toggle counts as success and changes nothing.
        default: return {};
    }
    // Read again now: the menu may have been open for a while.
    const TrayReadings now = read_tray_state();
    const bool video = mode == TrayMode::Video;
    // This comes before the flag is used, so without video input can be switched neither on nor
    // off here.
    if (word == "input" && !video) return fail("start with --agent-video to allow input");
    // Start-up takes a word, not a flag. If it is off, a video agent asks for "video" and a
    // clipboard agent for "on"; if it is on, both ask for "off".
    if (word == "startup") return set_startup(now.startup ? "off" : video ? "video" : "on");
    // At most one of these lines matches, and the opposite is written: with copy on, the call is
    // set_permission("copy", false).
    bool on = false;
    if (word == "input") on = now.input;
    if (word == "copy") on = now.sharing.copy;
    if (word == "paste") on = now.sharing.paste;
    if (word == "files") on = now.sharing.files;
    if (word == "metrics") on = now.metrics;
    return set_permission(word, !on);
}

std::vector<std::string> nearby_window_args(unsigned id) {
    switch (id) {
        case kTrayNearbyCode: return {"--nearby-window"};
        case kTrayNearbySaved: return {"--nearby-window", "saved"};
        case kTrayNearbyForget: return {"--nearby-window", "forget"};
        case kTrayNearbyAllow: return {"--nearby-window", "allow"};
        default: return {};
    }
}

Status run_agent_tray(bool video) { return run_tray(video, false); }

bool stop_requested() {
    auto id = agent_id();
    if (!id) return false;
    auto dir = open_state_dir();
    if (!dir) return false;
    auto content = read_file(join_path(*dir, "stop-agent"), 4096);
    // The comparison is byte for byte, so an id followed by a newline is no request. A missing id,
    // directory or file also means no request.
    return content && *content == *id;
}

}  // namespace tarnvex
