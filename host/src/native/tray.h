// The tray: the notification-area icon, the privacy banner and the menu of the desktop agent, and
// the status-only monitor that shows the same icon while no agent runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/src/state_dir.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::chrono::milliseconds kTrayTimerPeriod{2000};

// Menu command ids; 11 is the banner button's control id.
enum TrayCommand : unsigned {
    kTrayNone = 0,
    kTrayInput = 1,
    kTrayCopy = 2,
    kTrayPaste = 3,
    kTrayFiles = 4,
    kTrayStartup = 5,
    kTrayNearbyCode = 6,
    kTrayNearbySaved = 7,
    kTrayNearbyForget = 8,
    kTrayNearbyAllow = 9,
    kTrayQuit = 10,
    kTrayBannerButton = 11,
    kTrayOpenPanel = 12,
    kTrayMetrics = 13,
};

enum class TrayMode { StatusOnly, Clipboard, Video };
TrayMode tray_mode(bool video, bool status_only);

// What the menu and the toggles read before they act.
struct TrayReadings {
    SharingFlags sharing;
    bool input = false;
    bool startup = false;
    bool metrics = false;
    std::string activity;
};
TrayReadings read_tray_state();

struct TrayMenuItem {
    bool separator = false;
    unsigned id = kTrayNone;
    std::string text;
    bool greyed = false;
    bool checked = false;
};
// The menu in display order, built anew for every click.
std::vector<TrayMenuItem> tray_menu_items(TrayMode mode, const TrayReadings& readings);

// Icon, tooltip and banner for the current readings.
struct TrayLook {
    bool active = false;
    std::string tooltip;
    bool banner = false;
    std::string banner_text;
};
TrayLook tray_look(bool status_only, std::string_view activity, bool receiving);

// Carries out a permission, start-up or metrics item (ids 1 to 5 and 13) from a fresh reading;
// the status monitor changes nothing.
Status apply_tray_toggle(unsigned id, TrayMode mode);
// The arguments of the Nearby window started by ids 6 to 9 (empty for any other id).
std::vector<std::string> nearby_window_args(unsigned id);

// Runs the tray on the calling thread until it quits. On Linux there is no notification area:
// the loop keeps the timer's duties (stop request or agent probe, file receiver) and follows
// refreshes without showing anything.
Status run_tray(bool video, bool status_only);
Status run_agent_tray(bool video);

// True only when stop-agent holds exactly this agent's id.
bool stop_requested();

// The headless loop behind run_tray on Linux, with the period and a view of the look that tests
// can supply; `show` is called at start and on every refresh.
struct HeadlessTrayOptions {
    bool video = false;
    bool status_only = false;
    std::chrono::milliseconds period = kTrayTimerPeriod;
    std::function<void(const TrayLook&)> show;
};
Status run_headless_tray(const HeadlessTrayOptions& options);

}  // namespace tarnvex
