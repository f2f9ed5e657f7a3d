/*
 * Starts a maintenance script through /bin/sh without waiting for it, and turns a missing script
 * or a failed start into text for the panel.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "panel/src/host_runner.h"
#include "panel/src/maintenance.h"
#include "platform/env.h"
#include "platform/process.h"

namespace tarnvex::panel {

// The stand-in of cmd.exe is /bin/sh; the scripts keep their names.
std::optional<std::string> start_maintenance_script(const std::string& folder, const std::string& script) {
    struct stat st{};
    if (::stat(join_path(folder, script).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string("Missing maintenance files. Open Install.cmd on the installer disc.");
    SpawnOptions o;
    o.program = "/bin/sh";
    // The bare script name resolves against cwd below, so both must name the same folder.
    o.args = {script, "from-panel"};
    o.cwd = folder;
    // Taken before the spawn, so this is the panel's id, not the shell's.
    o.env = {{"QUENMARK_PANEL_PID", std::to_string(::getpid())}};
    auto p = spawn_process(o);
    if (!p) return io_error_text(p.error());
    return std::nullopt;
}

}  // namespace tarnvex::panel
