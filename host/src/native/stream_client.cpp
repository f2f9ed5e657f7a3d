/*
 * Connects the process's standard streams to the desktop agent over a local socket. A stream
 * client sends one service byte, then copies the agent's bytes to stdout until the agent closes;
 * for two services a second thread carries stdin the other way. The status client instead answers
 * each line on stdin, opening a new agent connection for each check.
 */
#include "host/src/native/stream_client.h"

#include <thread>
#include <vector>

#include "host/src/native/agent.h"
#include "host/src/native/buffered_reader.h"
#include "platform/stdio.h"

namespace tarnvex {

namespace {

constexpr std::size_t kToClientBuffer = 65536;
constexpr std::size_t kToAgentBuffer = 8192;
constexpr std::size_t kMaxQueryLine = 16;

// Any failure, a timeout included, counts as no video, so the caller reports waiting rather than
// an error.
bool agent_has_video(const std::string& socket_path, std::chrono::milliseconds limit) {
    auto stream = connect_local(socket_path);
    if (!stream || !stream->set_read_timeout(limit)) return false;
    std::byte query{kServiceDesktopStatus};
    if (!stream->write_all(std::span(&query, 1))) return false;
    std::byte answer{};
    if (!stream->read_exact(std::span(&answer, 1))) return false;
    return answer == std::byte{1};
}

}  // namespace

// Closing only the write side tells the agent that input has ended while output can still arrive.
// Exceptions are caught because one leaving a detached thread would end the process.
void copy_stdin_to_agent(LocalStream stream) {
    try {
        std::vector<std::byte> buffer(kToAgentBuffer);
        for (;;) {
            auto n = read_stdin(buffer);
            if (!n || *n == 0) break;
            if (!stream.write_all(std::span(buffer.data(), *n))) break;
        }
        (void)stream.shutdown_write();
    } catch (...) {
    }
}

Status run_stream_client(std::uint8_t service, const std::string& socket_path) {
    auto stream = TX_TRY(connect_local(socket_path));
    std::byte b{service};
    TX_TRY(stream.write_all(std::span(&b, 1)));
    if (service == kServiceStdio || service == kServiceInput) {
        // The thread owns its own handle, so neither direction depends on the lifetime of the
        // other's stream object.
        auto second = TX_TRY(stream.duplicate());
        try {
            std::thread(copy_stdin_to_agent, std::move(second)).detach();
        } catch (...) {
            return fail("cannot start the input copy thread");
        }
    }
    std::vector<std::byte> buffer(kToClientBuffer);
    bool any = false;
    for (;;) {
        std::size_t n = TX_TRY(stream.read(buffer));
        if (n == 0) break;
        any = true;
        TX_TRY(write_stdout(std::span(buffer.data(), n)));
    }
    // An agent that accepts the connection and closes it without a byte is reported as a failure,
    // not as an empty stream.
    if (!any) return fail("the desktop agent gave nothing");
    return {};
}

Status run_desktop_status_client(const std::string& socket_path, std::chrono::milliseconds answer_limit) {
    BufferedReader input([](std::span<std::byte> out) { return read_stdin(out); }, 4096);
    std::string line;
    for (;;) {
        line.clear();
        std::size_t n = TX_TRY(input.read_line(line, kMaxQueryLine));
        if (n == 0) return {};
        if (line != "check\n" && line != "check\r\n") return fail("invalid desktop query");
        bool ready = agent_has_video(socket_path, answer_limit);
        TX_TRY(write_stdout(ready ? "windows-ready\n" : "windows-waiting\n"));
    }
}

}  // namespace tarnvex
