/*
 * Lets a headless agent be stopped through a file: the loop sleeps, then looks for a stop-agent
 * file holding exactly this agent's id, and any failure to read counts as no request.
 */
#include <thread>

#include "host/src/native/agent.h"
#include "host/src/native/tray.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

bool stop_requested() {
    auto id = agent_id();
    if (!id) return false;
    auto dir = open_state_dir();
    if (!dir) return false;
    auto content = read_file(join_path(*dir, "stop-agent"), 4096);
    return content && *content == *id;
}

Status run_headless_agent_loop(std::chrono::milliseconds period) {
    for (;;) {
        std::this_thread::sleep_for(period);
        if (stop_requested()) return {};
    }
}

}  // namespace tarnvex
