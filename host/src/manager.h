// The manager window's logic that is not drawing: its status texts, which buttons are usable,
// and the programs its buttons start. The window itself exists only on Windows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarnvex {

// Control ids of the manager dialog.
inline constexpr int kManagerTitle = 200;
inline constexpr int kManagerStatus = 201;
inline constexpr int kManagerEncoders = 202;
inline constexpr int kManagerPermissions = 203;
inline constexpr int kManagerClipboardOnly = 101;
inline constexpr int kManagerStartVideo = 102;
inline constexpr int kManagerStatusIcon = 103;
inline constexpr int kManagerPairNearby = 104;

inline constexpr std::chrono::milliseconds kManagerRefreshInterval{1500};
inline constexpr std::chrono::milliseconds kModeStartGrace{200};

inline constexpr std::string_view kVideoWarning =
    "Enable screen sharing? Anyone with SSH access to this account can view this desktop while video is enabled. "
    "Keyboard and mouse access is a separate permission.";
inline constexpr std::string_view kExistingAgentError =
    "Check the tray for an existing Quenmark agent or status monitor.";

// An error message box without owner, caption "Quenmark Helper"; on Linux one line on standard error.
void show_error(std::string_view text);

// Opens the manager window and returns when it is closed.
Status run_manager();

// What a refresh shows, read from the lock and flag files.
struct ManagerView {
    std::string status;       // line 201
    std::string encoders;     // line 202
    std::string permissions;  // line 203
    bool mode_buttons = false;
};

// The view for an agent probe result, its activity word, the encoder text (none while the
// probe runs) and the permission flags.
struct ManagerFacts {
    Result<bool> agent = false;
    std::string activity;
    std::optional<std::string> encoders;
    bool copy = false, paste = false, files = false, input = false, startup = false;
};
ManagerView manager_view(const ManagerFacts& facts);

// Reads the facts now (the encoder text from the probe thread's slot).
ManagerFacts read_manager_facts();

// The probe thread's slot: set once, later texts are dropped.
void store_encoder_text(std::string text);
std::optional<std::string> encoder_text_slot();

// The argument a mode button starts the agent with; none for other ids.
std::optional<std::string_view> mode_argument(int button);

// Starts `program` with the mode argument, waits `grace`, and fails when the child has
// already ended (whatever its exit code); a running child is left running.
Status start_mode(const std::string& program, std::string_view argument,
                  std::chrono::milliseconds grace = kModeStartGrace);

// Starts `program --nearby-window` detached, without waiting for it.
Status start_nearby_window(const std::string& program);

}  // namespace tarnvex
