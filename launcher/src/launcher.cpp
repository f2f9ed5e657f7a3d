#include "launcher/src/launcher.h"

#include <optional>

#include "launcher/src/worker.h"
#include "platform/env.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace tarnvex {

namespace {

// The host's argument for the host-starting command lines.
std::optional<std::string> host_argument(const std::vector<std::string>& args) {
    if (args.empty()) return "--manage";
    if (args.size() == 1 && (args[0] == "tray" || args[0] == "--agent" || args[0] == "--agent-video")) return args[0];
    return std::nullopt;
}

// Starts the host beside this program and lets it run on its own; the handles are closed at
// once and nothing waits for it.
Status start_host(const std::string& argument) {
    SpawnOptions options;
    options.program = TX_TRY(sibling_program("tarnvex-host"));
    options.args = {argument};
    options.no_window = true;
    TX_TRY(spawn_process(options));
    return {};
}

}  // namespace

int launcher_main(const std::vector<std::string>& args) {
    if (auto argument = host_argument(args)) {
        if (!start_host(*argument))
            show_error_box("Cannot start Quenmark Helper. Repair the installation from the disc.", "Quenmark Helper");
        return 0;
    }
    if (args.size() == 1 && args[0] == "--probe") {
        run_probe();
        return 0;
    }
    if (args.size() == 4 && args[0] == "--encode") {
        // The error stays inside: the host only sees the stream end.
        return run_encode_worker(args[1], args[2], args[3]) ? 0 : 1;
    }
    return 2;
}

}  // namespace tarnvex
