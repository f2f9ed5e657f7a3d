// The in-process encoder at 1920 × 1080 on screen-like frames (two threads, as the stream runs
// it) against FFmpeg's libx264 -preset ultrafast -tune zerolatency on the same frames, piped in.
// Frames the rate control skips cost little, so only encoded frames count towards the rate.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "host/src/native/software.h"
#include "platform/process.h"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 48;

// A desktop: a few flat panels with "text" rows, and a window that moves a little each frame.
const std::vector<std::vector<std::uint8_t>>& frames() {
    static const auto all = [] {
        std::vector<std::vector<std::uint8_t>> v;
        for (int f = 0; f < kFrames; ++f) {
            std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
            for (std::uint32_t y = 0; y < kH; ++y)
                for (std::uint32_t x = 0; x < kW; ++x) {
                    std::uint8_t* p = &px[(std::size_t{y} * kW + x) * 4];
                    bool window = x >= 300u + f * 8 && x < 1300u + f * 8 && y >= 200 && y < 900;
                    bool text = (y % 18) < 11 && ((x * 7 + y * 3 + (window ? f : 0)) % 13) < 5;
                    std::uint8_t base = window ? 245 : (x < 240 ? 40 : 90);
                    std::uint8_t c = text ? static_cast<std::uint8_t>(base / 4) : base;
                    p[0] = c;
                    p[1] = static_cast<std::uint8_t>(window ? c : c + 20);
                    p[2] = static_cast<std::uint8_t>(window ? c : c / 2);
                    p[3] = 255;
                }
            v.push_back(std::move(px));
        }
        return v;
    }();
    return all;
}

struct CountingSink final : tarnvex::ByteSink {
    std::size_t bytes = 0, writes = 0;
    tarnvex::Status write(std::span<const std::uint8_t> b) override {
        bytes += b.size();
        ++writes;
        return {};
    }
};

void openh264_in_process(benchmark::State& state) {
    const auto& fs = frames();
    auto enc = tarnvex::new_software_encoder(kW, kH);
    if (!enc) {
        state.SkipWithError(enc.error().message.c_str());
        return;
    }
    CountingSink sink;
    std::size_t i = 0;
    const bool paced = state.range(0) != 0;
    for (auto _ : state) {
        const auto& f = fs[i++ % fs.size()];
        auto r = tarnvex::encode_frame(*enc, tarnvex::DesktopFrame{f.data(), f.size(), kW, kH, kW * 4}, sink);
        if (!r) state.SkipWithError(r.error().message.c_str());
        if (paced) {
            // As the stream runs it: one frame per 1/24 s, so the rate control skips nothing.
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            state.ResumeTiming();
        }
    }
    const double encoded = static_cast<double>(sink.writes / 2);
    state.counters["encoded_fps"] = benchmark::Counter(encoded, benchmark::Counter::kIsRate);
    state.counters["skipped"] = static_cast<double>(state.iterations()) - encoded;
    state.counters["kbit_per_frame"] = encoded > 0 ? static_cast<double>(sink.bytes) * 8 / 1000 / encoded : 0;
}

void ffmpeg_libx264(benchmark::State& state) {
    const auto& fs = frames();
    const int rounds = 5;
    for (auto _ : state) {
        tarnvex::SpawnOptions o;
        o.program = "/usr/bin/ffmpeg";
        o.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                  "1920x1080", "-r", "24", "-i", "pipe:0", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                  "zerolatency"};
        if (state.range(0) > 0) {
            o.args.push_back("-threads");
            o.args.push_back(std::to_string(state.range(0)));
        }
        for (const char* a : {"-f", "h264", "-y", "/dev/null"}) o.args.emplace_back(a);
        o.in = tarnvex::Stdio::Pipe;
        o.out = tarnvex::Stdio::Null;
        auto p = tarnvex::spawn_process(o);
        if (!p) {
            state.SkipWithError("cannot start ffmpeg");
            return;
        }
        for (int r = 0; r < rounds; ++r)
            for (const auto& f : fs) (void)p->stdin_pipe.write_all(std::as_bytes(std::span(f)));
        p->stdin_pipe.close();
        (void)p->wait();
    }
    state.counters["encoded_fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rounds * kFrames, benchmark::Counter::kIsRate);
}

}  // namespace

// Free-running (the rate control skips what exceeds the bit rate) and paced like the stream.
BENCHMARK(openh264_in_process)->Arg(0)->Iterations(240)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(openh264_in_process)->Arg(1)->Iterations(240)->Unit(benchmark::kMillisecond)->UseRealTime();
// libx264 with its own thread count (0) and with two threads like ours.
BENCHMARK(ffmpeg_libx264)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ffmpeg_libx264)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
