// Performance figures for a Nearby viewer with the diagnostics grant: system CPU, the CPU of the
// processes that make the video, the GPU video-encode load and the free space of the user's
// volume. The Windows queries run on a background "nearby-metrics" thread so that the session's
// loop never waits for them; the loop asks, and is answered with the sample taken after its
// previous request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metrics_records.h"
#include "host/src/thread_channel.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::string_view kMetricsThreadName = "nearby-metrics";
inline constexpr std::string_view kVideoWorkerFileName = "video-worker.json";

struct MetricsTiming {
    // At most one answered request per this interval.
    std::chrono::milliseconds rate_limit{750};
    // A sample this old is not handed out.
    std::chrono::milliseconds freshness{3000};
    // The thread ends after waiting this long for a request.
    std::chrono::milliseconds idle{3000};
};

struct TimedSample {
    HostMetrics metrics;
    std::chrono::steady_clock::time_point finished;
};

// Owned by the session's media loop; empty until the first request.
struct MetricsSampler {
    std::optional<Sender<std::optional<EncoderKind>>> requests;
    std::optional<Receiver<TimedSample>> samples;
    std::optional<std::chrono::steady_clock::time_point> last_call;
    MetricsTiming timing;
};

// The answer to a viewer's metrics request; none when the request came too soon after the last
// answered one and is not answered at all.
std::optional<MetricsReply> next_metrics_sample(MetricsSampler& sampler, std::uint64_t request_id,
                                                std::optional<EncoderKind> encoder);

// The system's processor times between two readings: total (kernel + user, which includes idle)
// and idle.
struct SystemTimes {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
};
std::optional<SystemTimes> system_times_sample();
// The load since the previous reading, which is replaced whenever a reading succeeds.
std::optional<std::uint8_t> system_cpu_percent(std::optional<SystemTimes>& previous);
std::optional<std::uint8_t> system_cpu_percent(std::optional<SystemTimes>& previous,
                                               std::optional<SystemTimes> now);
// The volume of LOCALAPPDATA.
std::optional<DiskSpace> disk_space();

// The GPU engines' video-encode load per process, from the performance counters. The counter
// query is opened on first use and, once it failed, never tried again by this object.
class GpuEncodeCounter {
public:
    GpuEncodeCounter();
    ~GpuEncodeCounter();
    GpuEncodeCounter(const GpuEncodeCounter&) = delete;
    GpuEncodeCounter& operator=(const GpuEncodeCounter&) = delete;
    std::optional<std::uint8_t> encode_load(std::uint32_t pid);

private:
    struct Query;
    std::unique_ptr<Query> query_;
    bool tried_ = false;
};

// One counter instance: its name and its value.
using CounterItem = std::pair<std::string, double>;
// The largest video-encode value among the instances that belong to the process ("pid_{pid}_"
// first, "engtype_VideoEncode" anywhere), rounded and limited to 0..100.
std::optional<std::uint8_t> pick_gpu_encode(const std::vector<CounterItem>& items, std::uint32_t pid);

struct HelperLoadState {
    bool valid = false;
    std::pair<std::uint32_t, std::uint32_t> pids{};
    std::uint64_t system_total = 0;
    std::uint64_t process_total = 0;
};

// The agent and encoder child of `video-worker.json`: [agent pid, child pid].
Result<std::pair<std::uint32_t, std::uint32_t>> read_video_worker_pids(std::string_view text);

// Fills helper_cpu (agent, encoder child and this process against the whole system) and
// gpu_encode (the encoder child's video-encode engines) when they can be measured.
void sample_helper_load(HelperLoadState& state, GpuEncodeCounter& counter, HostMetrics& sample);

// The body of the "nearby-metrics" thread.
void metrics_sampler_thread(Receiver<std::optional<EncoderKind>> requests, Sender<TimedSample> samples,
                            MetricsTiming timing);

}  // namespace tarnvex
