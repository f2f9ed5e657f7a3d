#include <unistd.h>

#include <string>

#include "platform/message_box.h"

namespace tarnvex {

void show_error_box(std::string_view text, std::string_view caption) {
    std::string line = std::string(caption) + ": " + std::string(text) + "\n";
    // One write, so the line stays whole beside other writers; nothing to do when it fails.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tarnvex
