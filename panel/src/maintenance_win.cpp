/*
 * Starts a maintenance script through cmd.exe without waiting for it; the script file and the
 * system directory are checked first, so each failure has its own text.
 */
#include <windows.h>

#include "panel/src/host_runner.h"
#include "panel/src/maintenance.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace tarnvex::panel {

std::optional<std::string> start_maintenance_script(const std::string& folder, const std::string& script) {
    // Follows links, like a plain file test: a linked script still runs.
    DWORD attrs = GetFileAttributesW(widen(join_path(folder, script)).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return std::string("Missing maintenance files. Open Install.cmd on the installer disc.");
    auto root = get_env("SystemRoot");
    if (!root) return std::string("Missing system directory");
    SpawnOptions o;
    o.program = join_path(*root, "System32/cmd.exe");
    // /d skips AutoRun commands from the registry, and /c ends the interpreter with the script.
    // The bare name is found through cwd.
    o.args = {"/d", "/c", script, "from-panel"};
    o.cwd = folder;
    // The id is the panel's own, passed on through the child's environment.
    o.env = {{"QUENMARK_PANEL_PID", std::to_string(GetCurrentProcessId())}};
    o.new_console = true;
    auto p = spawn_process(o);
    if (!p) return io_error_text(p.error());
    return std::nullopt;
}

}  // namespace tarnvex::panel
