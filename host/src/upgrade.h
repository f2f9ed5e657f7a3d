// Upgrade and rollback of the installed host, with its backup in the state folder.
#pragma once

#include "platform/error.h"

namespace tarnvex {

// Deletes previous-host.bin; a missing file is success.
Status remove_backup();

}  // namespace tarnvex
