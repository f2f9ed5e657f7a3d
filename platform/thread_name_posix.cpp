#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace tarnvex {

void set_current_thread_name(std::string_view name) {
    // Linux keeps 15 bytes of a thread's name.
    std::string cut(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tarnvex
