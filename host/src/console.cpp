/*
 * Writes console text by length and flushes at once, so output shows up without waiting for a full
 * buffer, and holds the process arguments in one function-local static that is created on first
 * use.
 */
#include "host/src/console.h"

#include <cstdio>

namespace tarnvex {

namespace {
std::vector<std::string>& args_slot() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

void print_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string status_line(std::string_view label, std::string_view value) {
    std::string text(label);
    // "Program" gets 10 spaces. A label of 17 or more characters gets none, so its value follows
    // directly.
    if (text.size() < 17) text.append(17 - text.size(), ' ');
    text += value;
    text += '\n';
    return text;
}

const std::vector<std::string>& process_arguments() { return args_slot(); }
void set_process_arguments(std::vector<std::string> args) { args_slot() = std::move(args); }

}  // namespace tarnvex
