// Linux has no per-process GPU engine counters to stand in with: the load is never measured.
#include "host/src/metrics_sampler.h"

namespace tarnvex {

struct GpuEncodeCounter::Query {};

GpuEncodeCounter::GpuEncodeCounter() = default;
GpuEncodeCounter::~GpuEncodeCounter() = default;

std::optional<std::uint8_t> GpuEncodeCounter::encode_load(std::uint32_t) {
    tried_ = true;
    return std::nullopt;
}

}  // namespace tarnvex
