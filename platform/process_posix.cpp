/*
 * Starts and controls child processes on Linux through posix_spawn and waitpid. spawn_process
 * builds the environment, the argument list and the descriptor actions, then hands the pid and the
 * parent's pipe ends to a Process. The wait methods store the exit code when they reap the child,
 * and later calls answer from that stored code. kill sends the signal but doesn't reap, so a wait
 * must follow it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace tarnvex {

// The source's pid becomes 0, so its valid() turns false and one object is left in charge of the
// child.
Process::Process(Process&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(std::exchange(o.pid_, 0)),
      exit_code_(o.exit_code_) {}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        stdin_pipe = std::move(o.stdin_pipe);
        stdout_pipe = std::move(o.stdout_pipe);
        stderr_pipe = std::move(o.stderr_pipe);
        pid_ = std::exchange(o.pid_, 0);
        exit_code_ = o.exit_code_;
    }
    return *this;
}

Process::~Process() = default;

// A child ended by SIGKILL (9) gives 128 + 9 = 137.
static int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

Result<int> Process::wait() {
    // A child can be reaped once; a second waitpid for it would fail, so the stored code answers.
    if (exit_code_) return *exit_code_;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        return fail(last_os_error());
    }
    exit_code_ = decode_status(status);
    return *exit_code_;
}

Result<std::optional<int>> Process::try_wait() {
    if (exit_code_) return exit_code_;
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r < 0) return fail(last_os_error());
    // With WNOHANG, 0 means that the child exists but has not ended.
    if (r == 0) return std::optional<int>{};
    exit_code_ = decode_status(status);
    return exit_code_;
}

// Polls try_wait with growing sleeps. The poll comes before the deadline check, so a limit of zero
// still notices a child that has ended.
Result<std::optional<int>> Process::wait_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto r = TX_TRY(try_wait());
        if (r) return r;
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>{};
        std::this_thread::sleep_for(pause);
        // Sleeps run 1, 2, 4, 8, 16 and then 32 ms, where the doubling stops: short children are
        // noticed quickly and long ones cost little.
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
}

Status Process::kill() {
    // Once the child is reaped, the system may give its pid to another process, so no signal may
    // be sent.
    if (exit_code_) return {};
    if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return fail(last_os_error());
    return {};
}

namespace {

// Owns both ends of a pipe until they are handed on; -1 marks an end that is absent or given away.
struct PipePair {
    int read = -1, write = -1;
    ~PipePair() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

Status make_pipe(PipePair& p) {
    int fds[2];
    // O_CLOEXEC is set as the pipe is made, so a child started by another thread at that moment
    // doesn't keep an end open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error());
    p.read = fds[0];
    p.write = fds[1];
    return {};
}

// The '=' must come right after the name: HOME matches HOME=/root but not HOMEDIR=/x.
bool same_name(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
}

}  // namespace

Result<Process> spawn_process(const SpawnOptions& options) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    // Changes apply in order, so a later one for the same name wins.
    for (auto& [name, value] : options.env) {
        std::erase_if(env_strings, [&](const std::string& entry) { return same_name(entry, name); });
        if (value) env_strings.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    // Pointers are taken once env_strings is complete, since a later push_back could move the
    // strings. The same holds for argv below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings;
    argv_strings.push_back(options.program);
    for (auto& a : options.args) argv_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    PipePair in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct ActionsGuard {
        posix_spawn_file_actions_t* a;
        ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
    } guard{&actions};

    // Adds the actions that put a pipe end or /dev/null on the target descriptor. Inherit adds
    // none, so the child keeps the parent's descriptor.
    auto plan = [&](Stdio mode, PipePair& pipe, int target, bool child_reads) -> Status {
        if (mode == Stdio::Pipe) {
            TX_TRY(make_pipe(pipe));
            posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe.read : pipe.write, target);
        } else if (mode == Stdio::Null) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        }
        return {};
    };
    TX_TRY(plan(options.in, in, 0, true));
    TX_TRY(plan(options.out, out, 1, false));
    TX_TRY(plan(options.err, err, 2, false));
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    // Descriptors opened without O_CLOEXEC (Asio's sockets among them) stay in this process.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions (the parent may ignore SIGPIPE).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t empty;
    // A signal mask survives exec, so without this the child would keep the signals that the
    // calling thread has blocked.
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return fail(os_error(rc));

    Process p;
    p.pid_ = pid;
    // The exchange moves ownership to the FileHandle, so PipePair won't close that end. The
    // child's ends stay in PipePair and close on return; a write end left open here would keep
    // read_all from seeing the end of output.
    if (options.in == Stdio::Pipe) p.stdin_pipe = FileHandle(std::exchange(in.write, -1));
    if (options.out == Stdio::Pipe) p.stdout_pipe = FileHandle(std::exchange(out.read, -1));
    if (options.err == Stdio::Pipe) p.stderr_pipe = FileHandle(std::exchange(err.read, -1));
    return p;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tarnvex
