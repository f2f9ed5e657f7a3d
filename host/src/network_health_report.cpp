/*
 * Feeds the current session's progress into the health rules, adds a closing line of advice and
 * formats the result as the command's text.
 */
#include "host/src/network_health_report.h"

#include "host/src/nearby_session.h"
#include "host/src/network_health.h"
#include "host/src/state_dir.h"
#include "platform/env.h"

namespace tarnvex {

Live current_live() {
    auto dir = state_dir();
    // A missing or unusable folder counts as idle, so the report still comes out.
    if (!dir || !is_absolute_path(*dir) || !check_real_dir(*dir)) return {};
    auto session = current_session(*dir);
    if (!session || !*session) return {};
    return (*session)->network;
}

std::string network_health_report() {
    NetworkHealth health = build_network_health(current_live());
    health.lines.push_back("Open Helper → Overview to start or check an invitation.");
    return network_health_text(health);
}

}  // namespace tarnvex
