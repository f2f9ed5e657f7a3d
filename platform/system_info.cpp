/*
 * Turns two cumulative CPU readings into a load percentage.
 */
#include "platform/system_info.h"

namespace tarnvex {

double cpu_load_percent(const CpuTimes& before, const CpuTimes& after) {
    if (after.total <= before.total) return 0.0;
    double total = static_cast<double>(after.total - before.total);
    // An idle counter that ran backwards counts as no idle time, which avoids unsigned
    // wrap-around.
    double idle = after.idle >= before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
    double busy = total - idle;
    // With total up by 200 and idle by 50, busy is 150 and the load 75.
    return busy <= 0 ? 0.0 : 100.0 * busy / total;
}

}  // namespace tarnvex
