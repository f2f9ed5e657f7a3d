// Names the calling thread for debuggers and process viewers; a failure is ignored.
#pragma once

#include <string_view>

namespace tarnvex {

void set_current_thread_name(std::string_view name);

}  // namespace tarnvex
