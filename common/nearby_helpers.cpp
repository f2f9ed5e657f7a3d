/*
 * Builds the spawn options of a helper, starts it and owns the running process. A caller may still
 * extend the command, for example with environment entries, between helper_command and
 * start_helper. The destructor and move assignment of the child go through drop, which either
 * kills and reaps the process or leaves it running and hands the wait to a background thread.
 */
#include "common/nearby_helpers.h"

#include <memory>
#include <thread>

#include "platform/env.h"

namespace tarnvex {

HelperLauncher::HelperLauncher() = default;
HelperLauncher::HelperLauncher(std::string p, std::vector<std::pair<std::string, std::optional<std::string>>> e)
    : program(std::move(p)), env(std::move(e)) {}

HelperCommand::HelperCommand() : kill_on_drop(true) {}

Result<HelperCommand> helper_command(const HelperLauncher& launcher, std::string_view option) {
    HelperCommand c;
    if (launcher.program.empty()) {
        auto self = TX_TRY(own_executable_path());
        c.options.program = std::move(self);
    } else {
        c.options.program = launcher.program;
    }
    c.options.args = {std::string(option)};
    c.options.env = launcher.env;
    c.options.in = Stdio::Null;
    c.options.out = Stdio::Pipe;
    c.options.err = Stdio::Inherit;
    c.options.no_window = true;
    c.kill_on_drop = true;
    return c;
}

HelperChild::HelperChild() : kill_on_drop_(true) {}
HelperChild::HelperChild(Process process, bool kill_on_drop) : process_(std::move(process)), kill_on_drop_(kill_on_drop) {}
HelperChild::HelperChild(HelperChild&& o) noexcept : process_(std::move(o.process_)), kill_on_drop_(o.kill_on_drop_) {}
HelperChild& HelperChild::operator=(HelperChild&& o) noexcept {
    if (this != &o) {
        // The old child is dropped before its handle is overwritten; the self-check above keeps an
        // object from dropping its own child.
        drop();
        process_ = std::move(o.process_);
        kill_on_drop_ = o.kill_on_drop_;
    }
    return *this;
}
HelperChild::~HelperChild() { drop(); }

void HelperChild::drop() {
    if (!process_.valid()) return;
    // Closed before the process moves into the waiting thread, which would otherwise hold the
    // pipes open until the child ends.
    process_.stdin_pipe.close();
    process_.stdout_pipe.close();
    process_.stderr_pipe.close();
    // The wait after the kill collects the exit status, and it blocks the calling thread until the
    // child is gone.
    if (kill_on_drop_) {
        (void)process_.kill();
        (void)process_.wait();
        process_ = Process{};
        return;
    }
    // Left running: something still has to collect its exit status.
    try {
        // An exception leaving the thread would end the program, hence the inner catch. The outer
        // one covers a thread that cannot be started, since drop runs in a destructor and a
        // noexcept move.
        std::thread([p = std::move(process_)]() mutable {
            try {
                (void)p.wait();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
    }
    process_ = Process{};
}

asio::awaitable<Result<int>> HelperChild::wait() {
    if (!process_.valid()) co_return std::unexpected(make_error("No child process"));
    // The child is about to end; polling keeps the runtime free and the wait cancellable.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // An error means the query failed, an empty value that the child still runs, and a number
        // is its exit code.
        auto code = process_.try_wait();
        if (!code) co_return std::unexpected(std::move(code).error());
        if (*code) co_return **code;
        timer.expires_after(std::chrono::milliseconds(10));
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec) co_return std::unexpected(asio_error(ec));
    }
}

Result<HelperChild> start_helper(const HelperCommand& command) {
    auto process = TX_TRY(spawn_process(command.options));
    return HelperChild(std::move(process), command.kill_on_drop);
}

}  // namespace tarnvex
