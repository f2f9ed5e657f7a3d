/*
 * Builds the settings for starting this same executable again; fails when its own path cannot be
 * determined.
 */
#include "host/src/helper_command.h"

#include "platform/env.h"

namespace tarnvex {

Result<SpawnOptions> helper_command(const std::string& option) {
    SpawnOptions o;
    o.program = TX_TRY(own_executable_path());
    o.args = {option};
    o.no_window = true;
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Inherit;
    return o;
}

}  // namespace tarnvex
