#include "host/src/native/agent.h"

#include <string>

#include "host/src/console.h"
#include "host/src/state_dir.h"

namespace tarnvex {

namespace {
constexpr const char* kUsage =
    "usage: tarnvex-host --agent | --agent-video | --stdio | --video | --video-vaapi | --video-hevc-high | "
    "--video-hevc-ultra";
constexpr const char* kServiceWords[] = {"--stdio", "--video", "--video-vaapi", "--video-hevc-high", "--video-hevc-ultra",
                                         "--input", "--desktop-status", "--video-h264-eco"};
}  // namespace

Status run_agent_or_stream() {
    const auto& args = process_arguments();
    if (args.size() != 1) return fail(kUsage);
    auto dir = TX_TRY(state_dir());
    TX_TRY(ensure_state_dir(dir));
    const std::string& word = args[0];
    if (word == "--agent" || word == "--agent-video") return fail("the desktop agent is not available yet");
    for (const char* w : kServiceWords)
        if (word == w) return fail("the " + word + " stream is not available yet");
    return fail(kUsage);
}

}  // namespace tarnvex
