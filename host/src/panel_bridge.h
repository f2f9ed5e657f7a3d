// What the status panel learns from the host and the actions it asks of it: the panel never
// reads the state folder itself, it runs `--panel-state` for one JSON line and `--panel-action`
// for the changes that must check the current state first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/src/nearby_store.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::string_view kAgentModeFileName = "agent-mode";
inline constexpr std::string_view kStopAgentFileName = "stop-agent";
inline constexpr std::string_view kRefreshPanel = "Refresh the panel and try again";
inline constexpr std::string_view kAgentChanged = "Agent changed";

struct AgentWords {
    std::string agent;  // "Stopped", the mode word, or "Running"
    std::string id;     // "" unless the agent runs and its mode file splits
};
// The `agent` and `id` values from the probe and the mode file's text (none: unreadable).
AgentWords agent_words(bool running, const std::optional<std::string>& mode_text);

// The panel state as one compact JSON object, without the line end. `target` names the
// remembered-viewer credential; only tests name another one.
Result<std::string> panel_state_json(std::string_view target = kRememberedViewerTarget);
// Prints the panel state line on standard output.
Status print_panel_state();

// disconnect SESSION_ID, forget VIEWER_ID or stop AGENT_ID; prints nothing on success.
Status panel_action(std::string_view word, std::string_view argument,
                    std::string_view target = kRememberedViewerTarget);

}  // namespace tarnvex
