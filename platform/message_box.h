// Message boxes of programs that have no window of their own. On Linux, where there is no
// desktop to show them on, the text goes to standard error as one line.
#pragma once

#include <string_view>

namespace tarnvex {

// An error message with an OK button and no owner window; returns when it is dismissed.
void show_error_box(std::string_view text, std::string_view caption);

}  // namespace tarnvex
