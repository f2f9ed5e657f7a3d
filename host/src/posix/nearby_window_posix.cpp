#include <unistd.h>

#include <string>

#include "host/src/nearby_window.h"

namespace tarnvex {

// No desktop to ask on: the question is written out and answered No.
bool confirm_nearby(void*, std::string_view text) {
    std::string line = "Quenmark Nearby: " + std::string(text) + " (answered No)\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return false;
}

}  // namespace tarnvex
