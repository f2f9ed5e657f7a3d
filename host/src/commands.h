// The dispatcher of tarnvex-host's command line.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace tarnvex {

enum class Dispatch { Handled, NotHandled };

// Runs a console command, or says that the arguments are left to the agent-or-stream entry.
Result<Dispatch> run_command(const std::vector<std::string>& args);

void print_usage();
Status print_status_block();
Status port_command(const std::string& value);

}  // namespace tarnvex
