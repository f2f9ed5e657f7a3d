// Process-wide settings made once at the start of tarnvex-host.
#pragma once

namespace tarnvex {

// Binary standard streams on Windows (the stream ends carry raw bytes); on Linux a write to a
// closed socket or pipe gives an error instead of ending the process.
void prepare_process();

}  // namespace tarnvex
