// The performance sample the host may share with a Nearby viewer. Only the host writes these
// records; reading them is the viewer's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvex {

enum class EncoderKind { HardwareHevc, HardwareAvc, SoftwareAvc };

std::string_view encoder_kind_name(EncoderKind k);

struct DiskSpace {
    // The volume that holds the state folder.
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;

    bool operator==(const DiskSpace&) const = default;
};

// Loads in percent. An absent value was not measured.
struct HostMetrics {
    std::optional<std::uint8_t> system_cpu;
    // The host and its encoder worker.
    std::optional<std::uint8_t> helper_cpu;
    // The GPU video-encode engine used by the encoder worker.
    std::optional<std::uint8_t> gpu_encode;
    // The encoder of the running video stream.
    std::optional<EncoderKind> encoder;
    std::optional<DiskSpace> disk;

    bool operator==(const HostMetrics&) const = default;
};

struct MetricsReply {
    // The number the viewer sent with its request, returned unchanged.
    std::uint64_t id = 0;
    // Whether the user allows sharing metrics.
    bool allowed = false;
    // The newest sample, when there is one.
    std::optional<HostMetrics> metrics;

    bool operator==(const MetricsReply&) const = default;
};

// Compact JSON in the fixed key order; every key is written, absent values as null.
void append_disk_space_json(std::string& out, const DiskSpace& d);
void append_host_metrics_json(std::string& out, const HostMetrics& m);
std::string write_host_metrics_json(const HostMetrics& m);
void append_metrics_reply_json(std::string& out, const MetricsReply& r);
std::string write_metrics_reply_json(const MetricsReply& r);

}  // namespace tarnvex
