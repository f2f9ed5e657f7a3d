/*
 * Compares the JSON of samples and replies with exact strings, so a changed key, order or spacing
 * fails the test.
 */
#include "common/metrics_records.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(MetricsRecords, EveryKeyIsWrittenInOrder) {
    EXPECT_EQ(write_host_metrics_json(HostMetrics{}),
              R"({"system_cpu":null,"helper_cpu":null,"gpu_encode":null,"encoder":null,"disk":null})");
    // The 0 shows that a measured zero stays a number instead of becoming null. 255 and
    // 18446744073709551615 are the largest values of their types and would expose a signed
    // conversion or a byte written as a character.
    HostMetrics full{12, 0, 255, EncoderKind::HardwareHevc, DiskSpace{1000000000000u, 18446744073709551615u}};
    EXPECT_EQ(write_host_metrics_json(full),
              R"({"system_cpu":12,"helper_cpu":0,"gpu_encode":255,"encoder":"HardwareHevc",)"
              R"("disk":{"total_bytes":1000000000000,"available_bytes":18446744073709551615}})");
    HostMetrics no_disk{7, 3, std::nullopt, EncoderKind::SoftwareAvc, std::nullopt};
    EXPECT_EQ(write_host_metrics_json(no_disk),
              R"({"system_cpu":7,"helper_cpu":3,"gpu_encode":null,"encoder":"SoftwareAvc","disk":null})");
    EXPECT_EQ(encoder_kind_name(EncoderKind::HardwareAvc), "HardwareAvc");

    // A reply without a sample keeps its metrics key, and the id survives at its full 64 bits.
    EXPECT_EQ(write_metrics_reply_json(MetricsReply{18446744073709551615u, false, std::nullopt}),
              R"({"id":18446744073709551615,"allowed":false,"metrics":null})");
    EXPECT_EQ(write_metrics_reply_json(MetricsReply{4, true, no_disk}),
              R"({"id":4,"allowed":true,"metrics":{"system_cpu":7,"helper_cpu":3,"gpu_encode":null,)"
              R"("encoder":"SoftwareAvc","disk":null}})");
}

}  // namespace
}  // namespace tarnvex
