#include "host/src/metrics_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

TEST(SystemCpuPercent, LoadBetweenTwoReadings) {
    struct Case {
        std::optional<SystemTimes> before, now;
        std::optional<std::uint8_t> load;
    };
    const Case cases[] = {
        {std::nullopt, SystemTimes{1000, 500}, std::nullopt},       // first reading
        {SystemTimes{1000, 500}, SystemTimes{2000, 750}, 75},       // 750 of 1000 busy
        {SystemTimes{0, 0}, SystemTimes{8, 7}, 13},                 // 12.5 rounds away from zero
        {SystemTimes{0, 0}, SystemTimes{8, 0}, 100},
        {SystemTimes{100, 50}, SystemTimes{100, 50}, std::nullopt},  // no time passed
        {SystemTimes{100, 50}, SystemTimes{90, 50}, std::nullopt},   // total went back
        {SystemTimes{100, 50}, SystemTimes{200, 40}, std::nullopt},  // idle went back
        {SystemTimes{100, 50}, SystemTimes{110, 80}, std::nullopt},  // more idle than time
    };
    for (const auto& c : cases) {
        auto previous = c.before;
        EXPECT_EQ(system_cpu_percent(previous, c.now), c.load) << (c.now ? c.now->total : 0);
        EXPECT_EQ(previous->total, c.now->total);  // stored whenever a reading succeeded
    }
    std::optional<SystemTimes> kept = SystemTimes{5, 1};
    EXPECT_EQ(system_cpu_percent(kept, std::nullopt), std::nullopt);
    EXPECT_EQ(kept->total, 5u);
}

TEST(GpuEncodePick, OnlyTheChildsVideoEncodeEngines) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<CounterItem> items = {
        {"pid_123_luid_0x0_0x1_phys_0_eng_1_engtype_VideoEncode", 41.4},
        {"pid_123_luid_0x0_0x1_phys_0_eng_2_engtype_VideoEncode", 57.5},
        {"pid_123_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 99},
        {"pid_1234_luid_0x0_0x1_phys_0_eng_1_engtype_VideoEncode", 90},
        {"pid_12_luid_0x0_0x1_phys_0_eng_1_engtype_VideoEncode", 91},
        {"xpid_123_engtype_VideoEncode", 92},
        {"pid_123_luid_0x0_0x1_phys_0_eng_3_engtype_VideoEncode", nan},
    };
    EXPECT_EQ(pick_gpu_encode(items, 123), 58);
    EXPECT_EQ(pick_gpu_encode(items, 999), std::nullopt);
    EXPECT_EQ(pick_gpu_encode({{"pid_7_engtype_VideoEncode", 150}}, 7), 100);
    EXPECT_EQ(pick_gpu_encode({{"pid_7_engtype_VideoEncode", -3}}, 7), 0);
    EXPECT_EQ(pick_gpu_encode({{"pid_7_engtype_VideoEncode", nan}}, 7), std::nullopt);
}

TEST(VideoWorkerPids, TwoUnsigned32BitNumbers) {
    auto ok = read_video_worker_pids("[4242,4294967295]");
    ASSERT_TRUE(ok) << flatten(ok.error());
    EXPECT_EQ(*ok, (std::pair<std::uint32_t, std::uint32_t>{4242, 4294967295u}));
    for (const char* bad : {"[1]", "[1,2,3]", "[-1,2]", "[4294967296,1]", "[1.5,2]", "{\"a\":1}", "[1,2] x", ""})
        EXPECT_FALSE(read_video_worker_pids(bad)) << bad;
}

// The sampler against the real system readings, with short time limits. Every test has a state
// folder of its own.
class Sampler : public ::testing::Test {
protected:
    void SetUp() override {
        saved_local_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", home_.path());
        test::make_dir(state());
        sampler_.timing = {200ms, 3000ms, 2000ms};
    }
    void TearDown() override {
        // Dropping the channels ends the thread.
        sampler_ = {};
        set_env("LOCALAPPDATA", saved_local_);
    }
    std::string state(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), ".tarnvex");
        return name.empty() ? dir : join_path(dir, name);
    }
    // The next request, after a pause long enough for the thread's sample to be ready.
    std::optional<MetricsReply> ask_later(std::optional<EncoderKind> encoder = EncoderKind::SoftwareAvc) {
        std::this_thread::sleep_for(gap_);
        return next_metrics_sample(sampler_, ++id_, encoder);
    }

    test::TempDir home_;
    std::optional<std::string> saved_local_;
    MetricsSampler sampler_;
    std::uint64_t id_ = 0;
    std::chrono::milliseconds gap_ = 500ms;
};

TEST_F(Sampler, EachAnswerCarriesTheSampleTakenAfterThePreviousRequest) {
    auto first = next_metrics_sample(sampler_, 41, EncoderKind::SoftwareAvc);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (MetricsReply{41, true, std::nullopt}));

    auto second = ask_later();
    ASSERT_TRUE(second && second->metrics);
    EXPECT_TRUE(second->allowed);
    const HostMetrics& m = *second->metrics;
    EXPECT_EQ(m.encoder, EncoderKind::SoftwareAvc);
    EXPECT_EQ(m.system_cpu, std::nullopt);  // the thread's first sample has nothing to compare with
    ASSERT_TRUE(m.disk);
    auto disk = disk_space_at(home_.path());
    ASSERT_TRUE(disk);
    EXPECT_EQ(m.disk->total_bytes, disk->total);
    EXPECT_GT(m.disk->total_bytes, 0u);
    EXPECT_LE(m.disk->available_bytes, m.disk->total_bytes);
    // No video stream: nothing to say about the helper or the GPU.
    EXPECT_EQ(m.helper_cpu, std::nullopt);
    EXPECT_EQ(m.gpu_encode, std::nullopt);

    auto third = ask_later();
    ASSERT_TRUE(third && third->metrics);
    ASSERT_TRUE(third->metrics->system_cpu);
    EXPECT_LE(*third->metrics->system_cpu, 100);
    EXPECT_EQ(third->metrics->helper_cpu, std::nullopt);
}

TEST_F(Sampler, AtMostOneAnswerPerInterval) {
    ASSERT_TRUE(next_metrics_sample(sampler_, 1, std::nullopt));
    EXPECT_FALSE(next_metrics_sample(sampler_, 2, std::nullopt));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(next_metrics_sample(sampler_, 3, std::nullopt));
    std::this_thread::sleep_for(150ms);
    auto later = next_metrics_sample(sampler_, 4, std::nullopt);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->id, 4u);
}

TEST_F(Sampler, HelperLoadWhileTheSameVideoChildRuns) {
    // This process stands in for both the agent and its encoder child.
    auto self = std::to_string(current_process_id());
    test::write_text_file(state("video-worker.json"), "[" + self + "," + self + "]");
    ASSERT_TRUE(next_metrics_sample(sampler_, 1, EncoderKind::HardwareAvc));
    auto first = ask_later(EncoderKind::HardwareAvc);
    ASSERT_TRUE(first && first->metrics);
    EXPECT_EQ(first->metrics->helper_cpu, std::nullopt);
    // Some processor time passes in this process meanwhile.
    auto until = std::chrono::steady_clock::now() + 100ms;
    volatile std::uint64_t spin = 0;
    while (std::chrono::steady_clock::now() < until) spin = spin + 1;
    auto second = ask_later(EncoderKind::HardwareAvc);
    ASSERT_TRUE(second && second->metrics);
    ASSERT_TRUE(second->metrics->helper_cpu);
    EXPECT_LE(*second->metrics->helper_cpu, 100);
    // No GPU engine counters in the test environments (Linux has none, nor has Wine).
    EXPECT_EQ(second->metrics->gpu_encode, std::nullopt);

    // A record that cannot be read leaves both empty.
    test::write_text_file(state("video-worker.json"), "[1,");
    (void)ask_later(EncoderKind::HardwareAvc);  // still the sample taken with the good record
    auto broken = ask_later(EncoderKind::HardwareAvc);
    ASSERT_TRUE(broken && broken->metrics);
    EXPECT_EQ(broken->metrics->helper_cpu, std::nullopt);
    EXPECT_TRUE(broken->metrics->system_cpu);
}

TEST_F(Sampler, ASampleForAnotherEncoderIsNotReturned) {
    ASSERT_TRUE(next_metrics_sample(sampler_, 1, EncoderKind::HardwareHevc));
    auto hevc = ask_later(EncoderKind::HardwareHevc);
    ASSERT_TRUE(hevc && hevc->metrics);
    EXPECT_EQ(hevc->metrics->encoder, EncoderKind::HardwareHevc);
    // The sample waiting now was taken for HEVC.
    auto changed = ask_later(EncoderKind::HardwareAvc);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->metrics, std::nullopt);
    auto avc = ask_later(EncoderKind::HardwareAvc);
    ASSERT_TRUE(avc && avc->metrics);
    EXPECT_EQ(avc->metrics->encoder, EncoderKind::HardwareAvc);
}

TEST_F(Sampler, TheThreadEndsWhenNoRequestComesAndStartsAgain) {
    sampler_.timing = {50ms, 500ms, 300ms};
    gap_ = 150ms;
    ASSERT_TRUE(next_metrics_sample(sampler_, 1, std::nullopt));
    auto kept = ask_later(std::nullopt);
    ASSERT_TRUE(kept && kept->metrics);
    // Longer than the idle limit and the freshness: the thread has ended, its last sample is too
    // old, and the request starts a new thread.
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(sampler_.requests->try_send(std::nullopt)) << "the thread still takes requests";
    auto restarted = next_metrics_sample(sampler_, 9, std::nullopt);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(*restarted, (MetricsReply{9, true, std::nullopt}));
    auto again = ask_later(std::nullopt);
    ASSERT_TRUE(again && again->metrics);
    EXPECT_EQ(again->metrics->system_cpu, std::nullopt);  // a new thread has no earlier reading
}

TEST_F(Sampler, SharingSwitchedOffStopsTheSampler) {
    ASSERT_TRUE(next_metrics_sample(sampler_, 1, std::nullopt));
    ASSERT_TRUE(set_permission("metrics", false));
    auto off = ask_later(std::nullopt);
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, (MetricsReply{off->id, false, std::nullopt}));
    EXPECT_EQ(write_metrics_reply_json(*off), "{\"id\":" + std::to_string(off->id) + ",\"allowed\":false,\"metrics\":null}");
    EXPECT_FALSE(sampler_.requests);
    EXPECT_FALSE(sampler_.samples);

    ASSERT_TRUE(set_permission("metrics", true));
    auto on = ask_later(std::nullopt);
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, (MetricsReply{on->id, true, std::nullopt}));
    auto sample = ask_later(std::nullopt);
    ASSERT_TRUE(sample && sample->metrics);
    std::string json = write_metrics_reply_json(*sample);
    EXPECT_TRUE(json.starts_with("{\"id\":" + std::to_string(sample->id) +
                                 ",\"allowed\":true,\"metrics\":{\"system_cpu\":null,\"helper_cpu\":null,"
                                 "\"gpu_encode\":null,\"encoder\":null,\"disk\":{\"total_bytes\":"))
        << json;
}

}  // namespace
}  // namespace tarnvex
