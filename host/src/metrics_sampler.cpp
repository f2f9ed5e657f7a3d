/*
 * Answers requests for host metrics without waiting for the measuring. A detached thread takes
 * requests from one channel, reads the processor, disk and GPU figures and puts timed samples into
 * another. Each answered call hands out the newest sample that is still fresh and then asks for
 * the next one, so its figures come from an earlier request. The channels are the only link
 * between the two sides, and dropping their ends stops the thread. Processor load is the
 * difference between two readings, so a new thread's first sample has none.
 */
#include "host/src/metrics_sampler.h"

#include <cmath>
#include <exception>
#include <thread>

#include "common/json_strict.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/thread_name.h"

namespace tarnvex {

namespace {

using Clock = std::chrono::steady_clock;

// round-half-away-from-zero(part × 100 / whole) for whole > 0.
std::uint64_t rounded_percent(std::uint64_t part, std::uint64_t whole) {
    // The product with 100 may not fit in 64 bits, so it is computed in 128.
    unsigned __int128 n = static_cast<unsigned __int128>(part) * 100;
    unsigned __int128 q = n / whole, r = n % whole;
    // A remainder of half or more rounds up: 1 of 8 gives 100 / 8 = 12 remainder 4, and so 13.
    if (2 * r >= whole) ++q;
    return q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
}

std::uint8_t limit_to(std::uint64_t v, std::uint8_t max) { return v > max ? max : static_cast<std::uint8_t>(v); }

// Starts a thread with its first request already queued. The sampler gets the channel ends only
// once the thread exists, so a failed start leaves it as it was.
bool start_sampler(MetricsSampler& sampler, std::optional<EncoderKind> first) {
    auto [request_in, request_out] = make_channel<std::optional<EncoderKind>>(1);
    auto [sample_in, sample_out] = make_channel<TimedSample>(2);
    request_in.try_send(first);
    try {
        // Nobody joins the thread; it ends by itself when a channel closes or no request comes
        // within the idle time.
        std::thread(metrics_sampler_thread, std::move(request_out), std::move(sample_in), sampler.timing).detach();
    } catch (...) {
        return false;
    }
    sampler.requests = std::move(request_in);
    sampler.samples = std::move(sample_out);
    return true;
}

void stop_sampler(MetricsSampler& sampler) {
    sampler.requests.reset();
    sampler.samples.reset();
}

}  // namespace

std::optional<MetricsReply> next_metrics_sample(MetricsSampler& sampler, std::uint64_t request_id,
                                                std::optional<EncoderKind> encoder) {
    // The first call has no earlier one to be measured against and is never too soon. A call that
    // is too soon gets no reply at all.
    auto too_soon = [&] { return sampler.last_call && Clock::now() - *sampler.last_call < sampler.timing.rate_limit; };
    if (too_soon()) return std::nullopt;
    bool enabled = metrics_enabled();
    // Reading the flag can take a while; the limit counts to the moment of the answer.
    if (too_soon()) return std::nullopt;
    // Set before the flag is looked at, so a reply that says metrics are off counts towards the
    // limit too.
    sampler.last_call = Clock::now();

    if (!enabled) {
        // Queued samples go with the channels, so old figures cannot appear when metrics are
        // turned on again.
        stop_sampler(sampler);
        return MetricsReply{request_id, false, std::nullopt};
    }

    std::optional<HostMetrics> metrics;
    if (sampler.samples) {
        // Empties the channel and keeps the last sample. One that is too old or was made for
        // another encoder is dropped, and the reply then has no figures.
        std::optional<TimedSample> newest;
        while (auto s = sampler.samples->try_receive()) newest = std::move(s);
        if (newest && Clock::now() - newest->finished < sampler.timing.freshness &&
            newest->metrics.encoder == encoder)
            metrics = std::move(newest->metrics);
    }
    // If the request cannot be handed over, the whole pair of channels is replaced; the old thread
    // stops when it finds its own closed.
    if (!sampler.requests || !sampler.requests->try_send(encoder)) {
        stop_sampler(sampler);
        // A thread that cannot start leaves the sampler empty; the answer is given all the same.
        (void)start_sampler(sampler, encoder);
    }
    return MetricsReply{request_id, true, std::move(metrics)};
}

std::optional<SystemTimes> system_times_sample() {
    auto t = read_cpu_times();
    if (!t) return std::nullopt;
    return SystemTimes{t->total, t->idle};
}

std::optional<std::uint8_t> system_cpu_percent(std::optional<SystemTimes>& previous) {
    return system_cpu_percent(previous, system_times_sample());
}

std::optional<std::uint8_t> system_cpu_percent(std::optional<SystemTimes>& previous,
                                               std::optional<SystemTimes> now) {
    // A failed reading keeps the earlier one, so the next difference simply covers a longer time.
    if (!now) return std::nullopt;
    std::optional<SystemTimes> before = previous;
    previous = now;
    // The new reading has already replaced the old one, so after counters that ran backwards the
    // next call has a sound base again.
    if (!before || now->total < before->total || now->idle < before->idle) return std::nullopt;
    std::uint64_t total = now->total - before->total, idle = now->idle - before->idle;
    if (total < idle || total == 0) return std::nullopt;
    // With 200 ticks in total and 150 idle, 50 of 200 gives 25 percent.
    return limit_to(rounded_percent(total - idle, total), 255);
}

std::optional<DiskSpace> disk_space() {
    auto local = get_env("LOCALAPPDATA");
    if (!local) return std::nullopt;
    auto info = disk_space_at(*local);
    if (!info) return std::nullopt;
    return DiskSpace{info->total, info->available};
}

std::optional<std::uint8_t> pick_gpu_encode(const std::vector<CounterItem>& items, std::uint32_t pid) {
    // The closing underscore keeps process 12 from matching the counters of process 123.
    const std::string prefix = "pid_" + std::to_string(pid) + "_";
    std::optional<std::uint8_t> best;
    for (const auto& [name, value] : items) {
        if (!name.starts_with(prefix) || name.find("engtype_VideoEncode") == std::string::npos) continue;
        if (!std::isfinite(value)) continue;
        double r = std::round(value);
        // The range is tested before the cast, because converting a double that does not fit the
        // integer type is undefined.
        std::uint8_t v = r <= 0 ? 0 : r >= 100 ? 100 : static_cast<std::uint8_t>(r);
        // Takes the busiest of the matching engines, not their sum.
        if (!best || v > *best) best = v;
    }
    return best;
}

// Expects a JSON list such as [1200, 1304], with the agent first and the encoder second.
Result<std::pair<std::uint32_t, std::uint32_t>> read_video_worker_pids(std::string_view text) {
    auto v = TX_TRY(json::parse(text));
    const json::Array* list = v.array();
    if (!list) return fail("expected a list of two process ids, found " + json::describe(v));
    if (list->size() != 2) return fail(condition_failed("two process ids", list->size(), 2));
    auto agent = TX_TRY(json::to_int<std::uint32_t>((*list)[0], "agent"));
    auto child = TX_TRY(json::to_int<std::uint32_t>((*list)[1], "encoder"));
    return std::pair{agent, child};
}

// Every early return leaves the helper figures unset and the earlier readings in state untouched.
void sample_helper_load(HelperLoadState& state, GpuEncodeCounter& counter, HostMetrics& sample) {
    auto dir = open_state_dir();
    if (!dir) return;
    auto text = read_file(join_path(*dir, kVideoWorkerFileName), 4096);
    if (!text) return;
    auto pids = read_video_worker_pids(*text);
    if (!pids) return;

    auto system = read_cpu_times();
    std::optional<std::uint64_t> process_total;
    if (system) {
        process_total = 0;
        for (std::uint32_t pid : {pids->first, pids->second, current_process_id()}) {
            auto t = read_process_cpu_time(pid);
            if (!t) {
                // One unreadable process voids the sum, since a total without it could not be
                // compared with the one before.
                process_total.reset();
                break;
            }
            *process_total += *t;
        }
    }
    if (system && process_total) {
        HelperLoadState before = state;
        // Stored before the comparison, so that new process ids start a new base. Totals of
        // different processes are never subtracted from each other.
        state = {true, *pids, system->total, *process_total};
        if (before.valid && before.pids == *pids && system->total > before.system_total &&
            *process_total >= before.process_total)
            sample.helper_cpu =
                limit_to(rounded_percent(*process_total - before.process_total, system->total - before.system_total),
                         100);
    }
    // Read even when the processor times failed, and only for the encoder process.
    sample.gpu_encode = counter.encode_load(pids->second);
}

void metrics_sampler_thread(Receiver<std::optional<EncoderKind>> requests, Sender<TimedSample> samples,
                            MetricsTiming timing) {
    // An exception that left the thread's function would end the whole program.
    try {
        set_current_thread_name(kMetricsThreadName);
        // The earlier readings live as long as this thread, so a restarted one begins without a
        // base.
        std::optional<SystemTimes> system;
        HelperLoadState helper;
        GpuEncodeCounter counter;
        for (;;) {
            auto request = requests.receive_for(timing.idle);
            if (!request) return;
            HostMetrics m;
            m.system_cpu = system_cpu_percent(system);
            m.disk = disk_space();
            sample_helper_load(helper, counter, m);
            // The encoder is not measured here; it goes back with the sample so that
            // next_metrics_sample can tell whether the figures suit its request.
            m.encoder = *request;
            if (!samples.send(TimedSample{std::move(m), Clock::now()})) return;
        }
    } catch (...) {
        // A sampler that fails only stops answering with figures.
    }
}

}  // namespace tarnvex
