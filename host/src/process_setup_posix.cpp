/*
 * Ignores SIGPIPE for the whole process, so writing to a closed peer fails with EPIPE.
 */
#include <signal.h>

#include "host/src/process_setup.h"

namespace tarnvex {

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tarnvex
