// The relay commands that use a device profile without sharing the desktop: `drosk monitor`
// reports the computer's health, `drosk download` fetches a newer installer image.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/drosk_messages.h"
#include "drosk/link/src/profile.h"
#include "platform/system_info.h"

namespace tarnvex {

Status drosk_cli(std::string_view word, const std::string& profile_path);

struct MonitorTiming {
    std::chrono::steady_clock::duration first_pause = std::chrono::seconds(1);
    std::chrono::steady_clock::duration interval = std::chrono::seconds(30);
};

struct DownloadLimits {
    std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
    std::chrono::steady_clock::duration reply = std::chrono::seconds(10);
    std::chrono::steady_clock::duration whole = std::chrono::seconds(300);
};

inline constexpr std::uint64_t kMaxInstallerBytes = 536870912;

asio::awaitable<Status> run_drosk_monitor(const Profile& profile, MonitorTiming timing);
// Saves the installer into dir; returns the saved file's name.
asio::awaitable<Result<std::string>> drosk_download(const Profile& profile, std::string dir, DownloadLimits limits);

// The disk whose mount point is the longest one the path starts with, compared by path
// components; on equal length the later disk wins.
std::optional<DiskInfo> disk_for_path(const std::vector<DiskInfo>& disks, std::string_view path);

// Bytes per second, rounded toward zero and saturating.
std::uint64_t byte_rate(std::uint64_t bytes, double seconds);

// The monitor's sampling state across reports.
class MonitorSampler {
public:
    explicit MonitorSampler(std::string home);
    DroskMetrics sample(std::optional<std::uint8_t> gpu);

private:
    std::string home_;
    std::optional<CpuTimes> cpu_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> net_;
    std::chrono::steady_clock::time_point last_net_;
};

}  // namespace tarnvex
