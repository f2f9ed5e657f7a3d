// What the machine reports about itself: CPU time, memory, disks and network byte counters.
// Each reader looks at the system at the moment it is called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tarnvex {

// Cumulative processor time of the whole system, in the system's own ticks.
struct CpuTimes {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};
Result<CpuTimes> read_cpu_times();
// Load in percent between two readings (0 when no time passed).
double cpu_load_percent(const CpuTimes& before, const CpuTimes& after);

struct MemoryInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
Result<MemoryInfo> read_memory();

struct DiskInfo {
    std::string mount;  // "C:\" on Windows, "/" or "/home" on Linux
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
// The mounted volumes, in the system's order; volumes that cannot be asked are left out.
std::vector<DiskInfo> list_disks();

#ifndef _WIN32
// One line of the Linux mount table, with its octal escapes undone.
struct MountEntry {
    std::string device;
    std::string mount;
    std::string type;
};
std::vector<MountEntry> read_mount_table();
#endif

struct NetCounters {
    std::string name;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};
std::vector<NetCounters> read_net_counters();

// Processor time (kernel + user) used so far by one process, in the ticks of read_cpu_times.
Result<std::uint64_t> read_process_cpu_time(std::uint32_t pid);
// Total and available bytes of the volume that holds the path.
Result<DiskInfo> disk_space_at(const std::string& path);

}  // namespace tarnvex
