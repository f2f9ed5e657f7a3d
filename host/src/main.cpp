// tarnvex-host: the console front door. Commands are dispatched here; anything else is the
// desktop agent or one of the stream ends.
#include <cstdio>
#include <string>
#include <vector>

#include "host/src/commands.h"
#include "host/src/console.h"
#include "host/src/native/agent.h"
#include "host/src/process_setup.h"

using namespace tarnvex;

static int run(std::vector<std::string> args) {
    set_process_arguments(args);
    auto dispatched = run_command(args);
    Status result;
    if (!dispatched)
        result = std::unexpected(std::move(dispatched.error()));
    else if (*dispatched == Dispatch::NotHandled)
        result = run_agent_or_stream();
    if (!result) {
        print_err(error_report(result.error()));
        return 1;
    }
    return 0;
}

#ifdef _WIN32
#include <windows.h>

#include "platform/wide.h"

int wmain(int argc, wchar_t** argv) {
    prepare_process();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::wstring_view w(argv[i]);
        // Arguments that are not valid UTF-16 cannot be command words; refuse them outright.
        if (!w.empty() && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()),
                                              nullptr, 0, nullptr, nullptr) == 0) {
            print_err("Error: command-line arguments must be Unicode text\n");
            return 1;
        }
        args.push_back(narrow(w));
    }
    return run(std::move(args));
}
#else
int main(int argc, char** argv) {
    prepare_process();
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
