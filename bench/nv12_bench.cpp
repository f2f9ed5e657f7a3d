// BGRA to NV12, one thread: our converter against libyuv's ARGBToNV12 on the same pictures.
// libyuv's chroma rounds differently, so only the speed is compared.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <random>
#include <vector>

#include "host/src/native/nv12.h"

namespace {

// A BGRA input and the NV12 buffer it is converted into. The generator has a fixed seed, so every
// run and each converter gets the same noise. At 1920 × 1080 the input takes 8,294,400 bytes.
struct Picture {
    std::uint32_t w, h;
    std::vector<std::uint8_t> bgra, nv12;
    Picture(std::uint32_t width, std::uint32_t height)
        : w(width), h(height), bgra(std::size_t{width} * height * 4), nv12(tarnvex::nv12_frame_size(width, height)) {
        std::mt19937 rng(1);
        for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
    }
};

// Only the width selects the picture; any width but 1920 gives the 3840 × 2160 one. Both are built
// on the first call and shared by all three benchmarks, which overwrite the same output.
Picture& picture(std::uint32_t w, std::uint32_t) {
    static Picture p1080(1920, 1080), p2160(3840, 2160);
    return w == 1920 ? p1080 : p2160;
}

void ours(benchmark::State& state) {
    auto& p = picture(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        tarnvex::bgra_to_nv12(p.bgra.data(), p.w, p.h, p.nv12.data());
        // Together with ClobberMemory this makes the compiler treat the output as read, so it
        // cannot drop the conversion.
        benchmark::DoNotOptimize(p.nv12.data());
        benchmark::ClobberMemory();
    }
}

void libyuv_argb_to_nv12(benchmark::State& state) {
    auto& p = picture(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    const int w = static_cast<int>(p.w), h = static_cast<int>(p.h);
    for (auto _ : state) {
        // The Y plane fills the first w * h bytes and the interleaved UV plane follows, at offset
        // 2,073,600 for 1920 × 1080, also with a stride of w. ARGB in libyuv names a little-endian
        // word, which is B, G, R, A in memory.
        libyuv::ARGBToNV12(p.bgra.data(), w * 4, p.nv12.data(), w, p.nv12.data() + std::size_t(w) * h, w, w, h);
        benchmark::DoNotOptimize(p.nv12.data());
        benchmark::ClobberMemory();
    }
}

void reference_scalar(benchmark::State& state) {
    auto& p = picture(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        tarnvex::bgra_to_nv12_reference(p.bgra.data(), p.w, p.h, p.nv12.data());
        benchmark::DoNotOptimize(p.nv12.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(ours)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuv_argb_to_nv12)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(reference_scalar)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
