/*
 * Reports the missed answer, then ends the process at once with code 1, skipping destructors.
 */
#include "host/src/native/worker.h"

#include "host/src/console.h"

namespace tarnvex {

void end_process_no_answer() {
    print_err("Error: a clipboard worker gave no answer in time\n");
    std::_Exit(1);
}

}  // namespace tarnvex
