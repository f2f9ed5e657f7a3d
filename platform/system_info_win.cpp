/*
 * Takes a fresh snapshot of Win32 system figures on each call and keeps no state between calls.
 * CPU times are running sums, so a load needs the difference of two readings. Functions with a
 * Result pass on the system error, while the lists come back empty or shorter. winsock2.h stays
 * ahead of windows.h, which can otherwise pull in the conflicting winsock.h.
 */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/system_info.h"
#include "platform/wide.h"

namespace tarnvex {

namespace {
// Units of 100 ns. The high half is widened before the shift; high 1 and low 0 give 4294967296.
std::uint64_t ticks(const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
}  // namespace

Result<CpuTimes> read_cpu_times() {
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return fail(last_os_error());
    // Kernel time includes the idle time.
    return CpuTimes{ticks(idle), ticks(kernel) + ticks(user)};
}

Result<MemoryInfo> read_memory() {
    MEMORYSTATUSEX m{};
    // The call fails unless the size is set first.
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m)) return fail(last_os_error());
    return MemoryInfo{m.ullTotalPhys, m.ullAvailPhys};
}

std::vector<DiskInfo> list_disks() {
    std::vector<DiskInfo> disks;
    wchar_t buf[512];
    DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buf)), buf);
    // A result above the buffer size is the length needed, and the buffer then holds no list.
    if (n == 0 || n > std::size(buf)) return disks;
    // The roots stand one after another, each with its own terminator, and an empty string ends
    // the list.
    for (const wchar_t* p = buf; *p; p += wcslen(p) + 1) {
        UINT type = GetDriveTypeW(p);
        if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) continue;
        ULARGE_INTEGER avail{}, total{}, free{};
        if (!GetDiskFreeSpaceExW(p, &avail, &total, &free)) continue;
        // avail respects the caller's quota, so it can be less than free.
        disks.push_back({narrow(p), total.QuadPart, avail.QuadPart});
    }
    return disks;
}

std::vector<NetCounters> read_net_counters() {
    std::vector<NetCounters> out;
    MIB_IF_TABLE2* table = nullptr;
    if (GetIfTable2(&table) != NO_ERROR || !table) return out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& row = table->Table[i];
        // Filter interfaces are duplicates of the real ones.
        if (row.InterfaceAndOperStatusFlags.FilterInterface) continue;
        out.push_back({narrow(row.Alias), row.InOctets, row.OutOctets});
    }
    FreeMibTable(table);
    return out;
}

}  // namespace tarnvex

namespace tarnvex {

Result<std::uint64_t> read_process_cpu_time(std::uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return fail(last_os_error());
    FILETIME created, exited, kernel, user;
    BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
    // The error is fetched before CloseHandle, which could overwrite it.
    Error e = ok ? Error{} : last_os_error();
    CloseHandle(h);
    if (!ok) return fail(std::move(e));
    return ticks(kernel) + ticks(user);
}

Result<DiskInfo> disk_space_at(const std::string& path) {
    ULARGE_INTEGER avail{}, total{}, free{};
    std::wstring wide = widen(path);
    if (!GetDiskFreeSpaceExW(wide.c_str(), &avail, &total, &free)) return fail(last_os_error());
    return DiskInfo{path, total.QuadPart, avail.QuadPart};
}

}  // namespace tarnvex
