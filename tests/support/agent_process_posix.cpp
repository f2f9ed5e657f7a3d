/*
 * Runs tarnvex-host as a child process with a private profile and reads its pipes under time
 * limits. Each read loop turns its limit into one fixed deadline and repeats a shared
 * poll-then-read step, so output that trickles in cannot stretch the wait. Constructing an agent
 * blocks until its ready line arrives, its output ends or ten seconds pass, while constructing a
 * client returns once it is spawned. Both destructors kill and wait for a child that is still
 * running.
 */
#include "tests/support/agent_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace tarnvex::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what arrives within the time left; false at the end of the stream or the limit.
bool read_some(int fd, std::string& out, Clock::time_point deadline, bool& ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A remainder below one millisecond rounds down to 0 and counts as expired. A negative value
    // must not reach poll, which would then wait without limit.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // An interrupted poll returns true with nothing read, so the caller tries again against the
    // same deadline. A timeout returns false and leaves ended unset.
    if (r <= 0) return r < 0 && errno == EINTR;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
        ended = true;
        return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string read_until(int fd, std::string_view needle, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    bool ended = false;
    // The whole text is searched after each read, so a needle split over two reads is still found.
    // The result can hold more than the needle, or lack it after a timeout.
    while (out.find(needle) == std::string::npos && read_some(fd, out, deadline, ended)) {
    }
    return out;
}

std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    bool ended = false;
    while (read_some(fd, out, deadline, ended)) {
    }
    // At the limit the partial text is dropped, so a caller can tell a closed stream with no
    // output (an empty string) from one that stayed open.
    if (!ended) return std::nullopt;
    return out;
}

AgentProcess::AgentProcess(const std::string& home, const std::string& mode,
                           std::vector<std::pair<std::string, std::optional<std::string>>> extra_env) {
    SpawnOptions o;
    o.program = program_path("tarnvex-host");
    o.args = {mode};
    o.env = profile_env(home);
    for (auto& e : extra_env) o.env.push_back(std::move(e));
    o.in = Stdio::Null;
    o.out = Stdio::Null;
    o.err = Stdio::Pipe;
    auto p = spawn_process(o);
    if (!p) {
        // A constructor cannot use a fatal assertion, so the failure is recorded and the object
        // stays without a process: ready() is false and kill() does nothing.
        ADD_FAILURE() << "cannot start the agent: " << flatten(p.error());
        return;
    }
    process_ = std::move(*p);
    start_output_ = read_until(process_.stderr_pipe.get(), "Press Ctrl+C to stop.\n", std::chrono::seconds(10));
    ready_ = start_output_.find("Press Ctrl+C to stop.\n") != std::string::npos;
}

AgentProcess::~AgentProcess() { kill(); }

void AgentProcess::kill() {
    if (!process_.valid()) return;
    // The outer value says whether the check worked, the inner one whether the child has ended. If
    // the check itself fails, the kill below is still attempted.
    if (auto done = process_.try_wait(); done && *done) return;
    (void)process_.kill();
    (void)process_.wait();
}

HostClient::HostClient(const std::string& home, std::vector<std::string> args) {
    SpawnOptions o;
    o.program = program_path("tarnvex-host");
    o.args = std::move(args);
    o.env = profile_env(home);
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    o.err = Stdio::Null;
    auto p = spawn_process(o);
    if (!p) {
        ADD_FAILURE() << "cannot start tarnvex-host: " << flatten(p.error());
        return;
    }
    process_ = std::move(*p);
}

HostClient::~HostClient() {
    if (!process_.valid()) return;
    if (auto done = process_.try_wait(); done && *done) return;
    (void)process_.kill();
    (void)process_.wait();
}

void HostClient::send(std::string_view text) {
    auto written = process_.stdin_pipe.write_all(text);
    EXPECT_TRUE(written.has_value()) << "writing to the client failed";
}

std::string HostClient::read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    bool ended = false;
    // Text left from an earlier call is used before the pipe is read. With "a\nb" pending, this
    // returns "a\n" and keeps "b"; an unfinished line also stays for the next call after a
    // timeout.
    while (pending_.find('\n') == std::string::npos &&
           read_some(process_.stdout_pipe.get(), pending_, deadline, ended)) {
    }
    auto nl = pending_.find('\n');
    if (nl == std::string::npos) return "";
    std::string line = pending_.substr(0, nl + 1);
    pending_.erase(0, nl + 1);
    return line;
}

int HostClient::wait(std::chrono::milliseconds limit) {
    auto r = process_.wait_for(limit);
    // A failed wait gives -1 as well as a child that still runs. The child is not killed here;
    // that is left to the destructor.
    if (!r || !*r) return -1;
    return **r;
}

}  // namespace tarnvex::test
