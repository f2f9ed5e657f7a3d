// Linux: /proc and statvfs.
#include <sys/statvfs.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include "platform/system_info.h"

namespace tarnvex {

// The counters grow from boot onwards, so a load figure needs two readings and their differences.
// The first line sums all processors under the bare label "cpu"; another label means the layout is
// not the expected one.
Result<CpuTimes> read_cpu_times() {
    std::ifstream stat("/proc/stat");
    std::string label;
    if (!(stat >> label) || label != "cpu") return fail("cannot read /proc/stat");
    CpuTimes t;
    std::uint64_t v = 0;
    // If the line has fewer columns, the next token is a label such as "cpu0", which does not
    // parse as a number and ends the loop with the sums so far.
    for (int i = 0; i < 10 && stat >> v; ++i) {
        // user nice system idle iowait irq softirq steal guest guest_nice; guests are in user.
        if (i >= 8) break;
        t.total += v;
        // Waiting for I/O counts as idle. For "cpu 100 0 50 800 50 0 0 0", total is 1000 and idle
        // is 850.
        if (i == 3 || i == 4) t.idle += v;
    }
    return t;
}

Result<MemoryInfo> read_memory() {
    std::ifstream info("/proc/meminfo");
    MemoryInfo m;
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    bool total = false, available = false;
    while (info >> key >> kib) {
        // Takes the rest of the line, since a unit left unread would become the next key. Lines
        // without a unit work too.
        std::getline(info, unit);
        if (key == "MemTotal:") m.total = kib * 1024, total = true;
        if (key == "MemAvailable:") m.available = kib * 1024, available = true;
    }
    // Both values are needed, so a missing line fails the whole reading instead of showing zero
    // bytes.
    if (!total || !available) return fail("cannot read /proc/meminfo");
    return m;
}

namespace {
// /proc/mounts writes spaces and the like as octal escapes.
std::string unescape_mount(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three more characters must follow the backslash. For "\040", v goes 0, 4, 32, which is a
        // space; a sequence that is not octal is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (std::size_t j = 1; j <= 3; ++j) {
                char c = s[i + j];
                if (c < '0' || c > '7') ok = false;
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}
}  // namespace

std::vector<MountEntry> read_mount_table() {
    std::vector<MountEntry> entries;
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        MountEntry e;
        if (!(fields >> e.device >> e.mount >> e.type)) continue;
        // Unescaped only after the split, because a space in the path would otherwise end the
        // field early.
        e.mount = unescape_mount(e.mount);
        entries.push_back(std::move(e));
    }
    return entries;
}

// A file system mounted in two places appears twice, and a mount that cannot be queried is left
// out.
std::vector<DiskInfo> list_disks() {
    std::vector<DiskInfo> disks;
    for (const auto& m : read_mount_table()) {
        // Only volumes that hold files: block devices and the usual disk-like file systems.
        if (m.device.rfind("/dev/", 0) != 0 && m.type != "overlay" && m.type != "zfs" && m.type != "btrfs") continue;
        struct statvfs st;
        if (::statvfs(m.mount.c_str(), &st) != 0) continue;
        // Both block counts are in units of f_frsize. f_bavail leaves out blocks reserved for
        // root. The cast comes first so that the product is 64 bits wide.
        disks.push_back({m.mount, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                         static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
    }
    return disks;
}

std::vector<NetCounters> read_net_counters() {
    std::vector<NetCounters> out;
    std::ifstream dev("/proc/net/dev");
    std::string line;
    // The first two lines are column headings.
    for (int skip = 0; skip < 2 && std::getline(dev, line); ++skip) {
    }
    while (std::getline(dev, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t v[9] = {};
        for (auto& x : v) fields >> x;
        // Eight receive columns come before the transmit ones, so v[0] is bytes received and v[8]
        // bytes sent.
        out.push_back({name, v[0], v[8]});
    }
    return out;
}

Result<std::uint64_t> read_process_cpu_time(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        Error e = make_error("cannot read /proc/" + std::to_string(pid) + "/stat");
        // The stream gives no error number of its own, so an unreadable entry is reported as a
        // process that does not exist.
        e.os_code = ESRCH;
        return fail(std::move(e));
    }
    // The command name in parentheses may hold spaces and parentheses itself.
    auto close = line.rfind(')');
    if (close == std::string::npos) return fail("unexpected /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // After the name: state, ppid, ... utime is the 12th field and stime the 13th.
    for (int i = 0; i < 11; ++i)
        if (!(fields >> field)) return fail("unexpected /proc/" + std::to_string(pid) + "/stat");
    if (!(fields >> utime >> stime)) return fail("unexpected /proc/" + std::to_string(pid) + "/stat");
    // In clock ticks like read_cpu_times, so the two can be compared directly. The times of
    // waited-for children are in later fields and are not counted.
    return utime + stime;
}

Result<DiskInfo> disk_space_at(const std::string& path) {
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return fail(last_os_error());
    return DiskInfo{path, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                    static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

}  // namespace tarnvex
