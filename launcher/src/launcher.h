// Quenmark's entry: starts tarnvex-host without a console window, or runs the encoder worker or
// the encoder probe in this process.
#pragma once

#include <string>
#include <vector>

namespace tarnvex {

// The arguments after the program name; returns the exit code (2 for an unknown command line).
int launcher_main(const std::vector<std::string>& args);

}  // namespace tarnvex
