// The helper children of a Nearby session: copies of the host's own executable started with one
// option each (a video mode, --input, --receive, --desktop-status).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/nearby_pipe.h"
#include "platform/error.h"
#include "platform/process.h"

namespace tarnvex {

// Which program the session starts as its helpers. The programs use the host's own executable
// with no changes to the environment; tests point it at stand-ins and private profiles.
struct HelperLauncher {
    HelperLauncher();
    HelperLauncher(std::string program,
                   std::vector<std::pair<std::string, std::optional<std::string>>> env);
    std::string program;  // empty: the running executable
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct HelperCommand {
    HelperCommand();
    SpawnOptions options;
    bool kill_on_drop;
};

// The executable with the single argument `option`, no console window, standard input from the
// null device, standard output a pipe, standard error inherited, killed when dropped.
Result<HelperCommand> helper_command(const HelperLauncher& launcher, std::string_view option);

// A started helper. Dropping it kills the child when the command said so; otherwise the child
// is left to end by itself (and is reaped in the background).
class HelperChild {
public:
    HelperChild();
    HelperChild(Process process, bool kill_on_drop);
    HelperChild(HelperChild&&) noexcept;
    HelperChild& operator=(HelperChild&&) noexcept;
    ~HelperChild();

    Process& process() { return process_; }
    bool valid() const { return process_.valid(); }
    // Waits for the child's end on a thread of its own; the exit code.
    asio::awaitable<Result<int>> wait();

private:
    void drop();
    Process process_;
    bool kill_on_drop_;
};

Result<HelperChild> start_helper(const HelperCommand& command);

}  // namespace tarnvex
