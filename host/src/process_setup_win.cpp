/*
 * Takes the standard streams out of text mode, which would rewrite line ends within raw data, then
 * declares DPI awareness.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "host/src/native/capture.h"
#include "host/src/process_setup.h"

namespace tarnvex {

void prepare_process() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    declare_dpi_awareness();
}

}  // namespace tarnvex
