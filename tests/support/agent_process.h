// Linux helpers for tests that run the desktop agent and talk to it: a running agent that is
// killed when the object goes, and reads with a time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace tarnvex::test {

// Reads from fd until the text holds `needle` or the limit passes; returns what was read.
std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds limit);
// Reads until the peer closes or the limit passes; none when the limit passed first.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit);

// `tarnvex-host --agent` or `--agent-video` with a private profile folder.
class AgentProcess {
public:
    AgentProcess(const std::string& home, const std::string& mode,
                 std::vector<std::pair<std::string, std::optional<std::string>>> extra_env = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // What the agent printed on standard error before its ready line (the line included).
    const std::string& start_output() const { return start_output_; }
    bool ready() const { return ready_; }
    Process& process() { return process_; }
    // Kills the agent (SIGKILL) and waits for it.
    void kill();

private:
    Process process_;
    std::string start_output_;
    bool ready_ = false;
};

// A client process of tarnvex-host with pipes on standard input and output.
class HostClient {
public:
    HostClient(const std::string& home, std::vector<std::string> args);
    ~HostClient();
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;
    void send(std::string_view text);
    void close_input() { process_.stdin_pipe.close(); }
    // The next line of its output (with "\n"), or "" when none comes within the limit.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Waits for the end; the exit code, or -1 when it still runs after the limit.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    Process& process() { return process_; }

private:
    Process process_;
    std::string pending_;
};

}  // namespace tarnvex::test
