// The agent's tray and the stop request it watches.
#pragma once

#include <chrono>

#include "platform/error.h"

namespace tarnvex {

inline constexpr std::chrono::milliseconds kTrayTimerPeriod{2000};

// Runs the agent's tray on the calling thread until it quits (stop request, banner, menu).
Status run_agent_tray(bool video);

// True only when stop-agent holds exactly this agent's id.
bool stop_requested();

// The tray's part of the job without a window: checks the stop request every period and
// returns once it holds.
Status run_headless_agent_loop(std::chrono::milliseconds period = kTrayTimerPeriod);

}  // namespace tarnvex
