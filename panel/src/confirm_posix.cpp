/*
 * Asks on the terminal and reads one line; end of input or a read error means no.
 */
#include <unistd.h>

#include <cstdio>
#include <string>

#include "panel/src/confirm.h"

namespace tarnvex::panel {

bool confirm_box(std::string_view question, std::string_view caption) {
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) return false;
    std::string prompt = std::string(caption) + ": " + std::string(question) + " [y/N] ";
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    // Only the first character decides, so cutting a longer answer at 15 characters changes
    // nothing.
    char line[16] = {};
    if (!std::fgets(line, sizeof line, stdin)) return false;
    return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace tarnvex::panel
