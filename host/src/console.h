// Console output: commands print to standard output, failures go to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvex {

void print_out(std::string_view text);
void print_err(std::string_view text);

// One line of the status block: the label padded to 17 characters, the value, a line break.
std::string status_line(std::string_view label, std::string_view value);

// The process arguments after the program name, as UTF-8, set once by main.
const std::vector<std::string>& process_arguments();
void set_process_arguments(std::vector<std::string> args);

}  // namespace tarnvex
