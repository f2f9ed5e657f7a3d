// Time from connecting to desktop.sock (service byte 1, --video) to the first video byte, with
// the encoder worker beside the host and with the host alone (the in-process encoder). Needs an
// X display (DISPLAY).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "platform/local_socket.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// Runs one host as a child process whose home is a fresh temporary directory, so its socket and
// files stay apart from those of a host the user already runs. The object owns both: its
// destructor ends the process and deletes the directory.
struct RunningAgent {
    std::string home;
    tarnvex::Process process;
    RunningAgent(const std::string& program) {
        char tmpl[] = "/tmp/txb-XXXXXX";
        home = mkdtemp(tmpl);
        tarnvex::SpawnOptions o;
        o.program = program;
        o.args = {"--agent-video"};
        o.env = {{"LOCALAPPDATA", home}, {"USERPROFILE", home}};
        o.in = tarnvex::Stdio::Null;
        o.out = tarnvex::Stdio::Null;
        o.err = tarnvex::Stdio::Null;
        process = std::move(*tarnvex::spawn_process(o));
        // The socket must exist before first_video_byte connects, since that connects once and
        // does not retry. A host that needs longer than this second ends the benchmark with
        // "cannot connect".
        std::this_thread::sleep_for(1s);
    }
    // The process is killed and reaped before its home is deleted, so it cannot write there during
    // the removal. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~RunningAgent() {
        (void)process.kill();
        (void)process.wait();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
};

// Goes two levels up from the benchmark's own path: /b/bench/first_byte gives /b, and so
// /b/bin/tarnvex-host.
std::string host_beside_bench() {
    auto self = tarnvex::own_executable_path();
    return tarnvex::join_path(tarnvex::join_path(tarnvex::parent_path(tarnvex::parent_path(*self)), "bin"),
                              "tarnvex-host");
}

void first_video_byte(benchmark::State& state, bool with_worker) {
    if (!getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY");
        return;
    }
    std::string program = host_beside_bench();
    std::string lone_dir;
    if (!with_worker) {
        char tmpl[] = "/tmp/txh-XXXXXX";
        lone_dir = mkdtemp(tmpl);
        // Only the executable is copied, so the host started from here has no worker in its
        // directory.
        std::filesystem::copy_file(program, lone_dir + "/tarnvex-host");
        program = lone_dir + "/tarnvex-host";
    }
    {
        // The braces around this end the agent before lone_dir, which holds its executable, is
        // removed below.
        RunningAgent agent(program);
        const std::string sock = agent.home + "/.tarnvex/desktop.sock";
        for (auto _ : state) {
            auto begin = std::chrono::steady_clock::now();
            auto s = tarnvex::connect_local(sock);
            if (!s) {
                state.SkipWithError("cannot connect");
                break;
            }
            const std::uint8_t service = 1;
            (void)s->write_all(std::as_bytes(std::span(&service, 1)));
            // A one-byte buffer lets the read return with the first byte, without waiting for more
            // of the frame.
            std::byte b[1];
            auto n = s->read(b);
            auto end = std::chrono::steady_clock::now();
            if (!n || *n == 0) {
                state.SkipWithError("no video byte");
                break;
            }
            // Only the span from connecting to the first byte is reported; the pause below is left
            // out because the benchmarks are registered with UseManualTime.
            state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
            s->close();
            std::this_thread::sleep_for(1500ms);  // the stream ends and frees the capture
        }
    }
    if (!lone_dir.empty()) std::filesystem::remove_all(lone_dir);
}

}  // namespace

BENCHMARK_CAPTURE(first_video_byte, worker, true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(first_video_byte, in_process, false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
