// The `network-health` command: the rules over the current Nearby session's progress.
#pragma once

#include <string>

#include "common/session_record.h"

namespace tarnvex {

// The running session's network progress; Idle without a round-trip time when there is none or
// it cannot be read.
Live current_live();

// The command's text, without the final line feed.
std::string network_health_report();

}  // namespace tarnvex
