#include "host/src/upgrade.h"

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarnvex {

Status remove_backup() {
    auto dir = TX_TRY(open_state_dir());
    auto removed = delete_file(join_path(dir, "previous-host.bin"));
    if (!removed && !is_not_found(removed.error())) return removed;
    return {};
}

}  // namespace tarnvex
