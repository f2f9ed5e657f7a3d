/*
 * Writes metrics samples and replies as compact JSON by appending to the caller's string. The
 * append functions nest: a reply appends its sample, which appends its disk record, so the text
 * grows in one buffer with no joining of parts. The write functions start from an empty string and
 * return it. Keys are fixed literals and an absent optional becomes null, so a reader can tell
 * "not measured" from zero.
 */
#include "common/metrics_records.h"

#include <array>

#include "common/json_strict.h"

namespace tarnvex {

namespace {

// Indexed by the enumerator's value, so the order must match EncoderKind: HardwareHevc is 0 and
// SoftwareAvc is 2. A new enumerator needs an entry here, or encoder_kind_name reads past the end.
constexpr std::array<std::string_view, 3> kEncoderNames = {"HardwareHevc", "HardwareAvc", "SoftwareAvc"};

void append_percent(std::string& out, const std::optional<std::uint8_t>& p) {
    if (p) {
        json::append_uint(out, *p);
    } else {
        out += "null";
    }
}

}  // namespace

std::string_view encoder_kind_name(EncoderKind k) { return kEncoderNames[static_cast<std::size_t>(k)]; }

void append_disk_space_json(std::string& out, const DiskSpace& d) {
    out += "{\"total_bytes\":";
    json::append_uint(out, d.total_bytes);
    out += ",\"available_bytes\":";
    json::append_uint(out, d.available_bytes);
    out += '}';
}

void append_host_metrics_json(std::string& out, const HostMetrics& m) {
    out += "{\"system_cpu\":";
    append_percent(out, m.system_cpu);
    out += ",\"helper_cpu\":";
    append_percent(out, m.helper_cpu);
    out += ",\"gpu_encode\":";
    append_percent(out, m.gpu_encode);
    out += ",\"encoder\":";
    if (m.encoder) {
        // Quoted without escaping, which holds as long as the names in the table are plain
        // letters.
        out += '"';
        out += encoder_kind_name(*m.encoder);
        out += '"';
    } else {
        out += "null";
    }
    out += ",\"disk\":";
    if (m.disk) {
        append_disk_space_json(out, *m.disk);
    } else {
        out += "null";
    }
    out += '}';
}

std::string write_host_metrics_json(const HostMetrics& m) {
    std::string out;
    append_host_metrics_json(out, m);
    return out;
}

void append_metrics_reply_json(std::string& out, const MetricsReply& r) {
    out += "{\"id\":";
    json::append_uint(out, r.id);
    out += ",\"allowed\":";
    json::append_bool(out, r.allowed);
    out += ",\"metrics\":";
    if (r.metrics) {
        append_host_metrics_json(out, *r.metrics);
    } else {
        out += "null";
    }
    out += '}';
}

std::string write_metrics_reply_json(const MetricsReply& r) {
    std::string out;
    append_metrics_reply_json(out, r);
    return out;
}

}  // namespace tarnvex
