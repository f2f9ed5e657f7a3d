// The desktop agent and the entry for arguments that no console command handles.
#pragma once

#include "platform/error.h"

namespace tarnvex {

// Checks the single option and becomes the agent or one of the stream clients.
Status run_agent_or_stream();

}  // namespace tarnvex
