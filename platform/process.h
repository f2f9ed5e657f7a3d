// Child processes with explicit argument lists (never a shell string). Only the pipe ends meant
// for a child reach it; every other handle stays private.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnvex {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
    std::string program;            // full path of the executable
    std::vector<std::string> args;  // arguments after the program name
    // Changes to the inherited environment: a value sets, none removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    bool no_window = false;    // Windows: CREATE_NO_WINDOW
    bool new_console = false;  // Windows: CREATE_NEW_CONSOLE
    std::optional<std::string> cwd;
};

class Process {
public:
    Process() = default;
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Leaves a running child running; only the handles are closed.
    ~Process();

    // Pipes to the child, valid when asked for with Stdio::Pipe.
    FileHandle stdin_pipe;
    FileHandle stdout_pipe;
    FileHandle stderr_pipe;

    std::int64_t pid() const { return pid_; }
    bool valid() const { return pid_ > 0; }
    // Waits for the end; the exit code (on Linux 128 + signal for a killed child).
    Result<int> wait();
    // The exit code once the child has ended, none while it runs.
    Result<std::optional<int>> try_wait();
    // Waits at most the given time; none when it still runs.
    Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
    Status kill();

private:
    friend Result<Process> spawn_process(const SpawnOptions& options);
    std::int64_t pid_ = 0;
    void* handle_ = nullptr;  // Windows process handle
    std::optional<int> exit_code_;
};

Result<Process> spawn_process(const SpawnOptions& options);

struct Captured {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a child to its end with its output collected; stdin receives `input` and is then closed.
// A child still running after `limit` is killed and an error returned.
Result<Captured> run_captured(SpawnOptions options, std::string_view input = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

// Reads a pipe to its end.
Result<std::string> read_all(const FileHandle& pipe);

// The id of the running process.
std::uint32_t current_process_id();

// Windows command-line quoting (the rules CommandLineToArgvW reads back).
std::string quote_windows_argument(std::string_view arg);

}  // namespace tarnvex
