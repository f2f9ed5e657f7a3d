/*
 * Turns one command-line option into either the long-running desktop agent or a client of it. The
 * agent takes its lock, binds the socket, publishes its mode and then accepts on a detached
 * thread, while the calling thread runs the tray. An accepted connection gets a detached thread of
 * its own, which reads one service byte and serves that service until it ends. Connections meet in
 * one AgentState: two try-locks that admit one video stream and one input session at a time, and a
 * weak token that tells input sessions whether the stream still runs.
 */
#include "host/src/native/agent.h"

#include <cstdlib>
#include <thread>

#include "common/helpers.h"
#include "host/src/console.h"
#include "host/src/locks.h"
#include "host/src/native/buffered_reader.h"
#include "host/src/native/clipboard_link.h"
#include "host/src/native/input_session.h"
#include "host/src/native/stream_client.h"
#include "host/src/native/tray.h"
#include "host/src/native/video_service.h"
#include "host/src/state_dir.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/random.h"

namespace tarnvex {

namespace {

constexpr const char* kUsage =
    "usage: tarnvex-host --agent | --agent-video | --stdio | --video | --video-vaapi | --video-hevc-high | "
    "--video-hevc-ultra";

// A lasting accept failure (no descriptors left, say) must not spin a core.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// Allocated once and never destroyed, like the slot below, so detached threads can still use both
// while static destructors run.
std::mutex& id_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::optional<std::string>& id_slot() {
    static auto* slot = new std::optional<std::string>;
    return *slot;
}

// _Exit runs no destructors or exit handlers, so nothing is torn down under threads that are still
// running.
[[noreturn]] void stop_process(std::string_view why) {
    print_err("Error: " + std::string(why) + "\n");
    std::_Exit(1);
}

// The capture mutex is held for the whole stream, so a second video connection is refused at once
// instead of queueing. A stream that fails is only printed; the connection still ends with
// success.
Status serve_video_connection(LocalStream& stream, std::uint8_t index, bool video, AgentState& state) {
    if (!video) return fail("service disabled");
    std::unique_lock capture(state.capture, std::try_to_lock);
    if (!capture.owns_lock()) return fail("capture busy");
    auto screen = TX_TRY(acquire_activity_lock(ActivityKind::Screen));
    // This is the owning reference; AgentState keeps a weak one, so the end of this stream shows
    // up in input sessions without any message to them.
    auto token = std::make_shared<VideoToken>();
    {
        std::lock_guard lock(state.video_token_mutex);
        state.video_token = token;
    }
    auto served = serve_video(kServiceWords[index], stream);
    if (!served) print_err("Host video unavailable (" + served.error().message + ")\n");
    // Expires the token before the screen lock is given back.
    token.reset();
    release_activity_lock(screen);
    return {};
}

// Needs both an agent started with video and the user's input permission. The token is copied
// under its mutex and is empty or expired when no stream runs; the session is started all the same
// and gets it in that state.
Status serve_input_connection(const LocalStream& stream, bool video, AgentState& state) {
    if (!video || !input_allowed()) return fail("control disabled");
    std::unique_lock control(state.control, std::try_to_lock);
    if (!control.owns_lock()) return fail("control busy");
    auto input = TX_TRY(acquire_activity_lock(ActivityKind::Input));
    std::weak_ptr<VideoToken> token;
    {
        std::lock_guard lock(state.video_token_mutex);
        token = state.video_token;
    }
    auto duplicated = stream.duplicate();
    // TX_TRY would return from here without the explicit release of the input lock.
    if (!duplicated) {
        release_activity_lock(input);
        return std::unexpected(std::move(duplicated).error());
    }
    // The session's reader thread keeps the second handle until the shutdown below ends it.
    auto second = std::make_shared<LocalStream>(std::move(*duplicated));
    auto reader = std::make_shared<BufferedReader>([second](std::span<std::byte> out) { return second->read(out); },
                                                   8192);
    auto result = run_input_session(std::move(reader), stream, std::move(token));
    (void)stream.shutdown_both();
    release_activity_lock(input);
    return result;
}

// Holds its own reference to the state, because the thread is detached. An exception leaving a
// thread function would terminate the process, so it is swallowed, and the count drops on either
// outcome.
void connection_thread(std::shared_ptr<AgentState> state, LocalStream stream, bool video) {
    try {
        (void)serve_agent_connection(std::move(stream), video, *state);
    } catch (...) {
    }
    state->live_connections.fetch_sub(1);
}

// Without the accept loop the tray would go on running for an agent nobody can reach, so the whole
// process ends with it.
void serve_agent_then_exit(std::shared_ptr<LocalListener> listener, bool video) {
    try {
        accept_agent_connections(*listener, video);
    } catch (...) {
    }
    std::_Exit(1);
}

// The order matters: the lock comes before the socket path is touched, or a second agent could
// delete the socket of a running one.
Status run_agent(const std::string& dir, const std::string& socket_path, bool video) {
    // The open's own error first; any failure of the lock itself means another agent.
    TX_TRY(open_lock_file(join_path(dir, "agent.lock"), true));
    auto held = try_lock_exclusive_holder(dir, "agent.lock");
    if (!held) return fail("another desktop agent is running");
    FileHandle agent_lock = std::move(*held);

    // A socket file left by an earlier agent appears as a reparse point that is not a directory.
    // Only that is removed; an ordinary file or a folder at this path stops the start.
    if (auto entry = examine_no_follow(socket_path)) {
        if (entry->reparse_point && !entry->directory)
            TX_TRY(delete_file(socket_path));
        else
            return fail("unexpected file at desktop socket path");
    }
    auto listener = std::make_shared<LocalListener>(TX_TRY(LocalListener::bind(socket_path)));
    // Done before the listener thread exists, so the agent id is stored by the time the first
    // connection is served.
    if (auto written = write_agent_mode(dir, video); !written) {
        listener->close();
        return written;
    }
    print_err(std::string("Quenmark Helper ") + std::string(kReleaseVersionText) + " ready (video enabled: " +
              (video ? "true" : "false") + "). Press Ctrl+C to stop.\n");
    try {
        std::thread(serve_agent_then_exit, listener, video).detach();
    } catch (...) {
        stop_process("cannot start the listener thread");
    }
    auto result = run_agent_tray(video);
    agent_lock.close();
    return result;
}

}  // namespace

void store_agent_id(std::string id) {
    std::lock_guard lock(id_mutex());
    if (!id_slot()) id_slot() = std::move(id);
}

// Returns a copy, so the caller holds nothing that the mutex guards.
std::optional<std::string> agent_id() {
    std::lock_guard lock(id_mutex());
    return id_slot();
}

Status write_agent_mode(const std::string& dir, bool video) {
    auto id = TX_TRY(random_hex(16));
    // The file goes first: if writing it fails, no id is stored.
    TX_TRY(write_file_replacing(dir, "agent-mode", id + (video ? " Video" : " Clipboard")));
    store_agent_id(std::move(id));
    return {};
}

Status serve_agent_connection(LocalStream stream, bool video, AgentState& state, const ConnectionLimits& limits) {
    // Set before the first read, so a client that connects and stays silent gives its place back
    // after the read limit, 10 seconds by default.
    TX_TRY(stream.set_read_timeout(limits.read));
    TX_TRY(stream.set_write_timeout(limits.write));
    std::byte service{};
    TX_TRY(stream.read_exact(std::span(&service, 1)));
    auto index = static_cast<std::uint8_t>(service);
    // Keeps the index within the table: with 8 words, 7 is the last one accepted and 8 to 255 are
    // refused.
    if (index >= kServiceWords.size()) return fail("service disabled");
    if (index == kServiceStdio) {
        auto second = std::make_shared<LocalStream>(TX_TRY(stream.duplicate()));
        // Requests are read through the duplicate and answers go out on the original; the lambda's
        // shared pointer keeps the duplicate open as long as the reader needs it.
        BufferedReader reader([second](std::span<std::byte> out) { return second->read(out); }, 8192);
        return serve_agent_records(reader, stream);
    }
    if (index == kServiceDesktopStatus) {
        std::byte answer{static_cast<unsigned char>(video ? 1 : 0)};
        return stream.write_all(std::span(&answer, 1));
    }
    if (index == kServiceInput) return serve_input_connection(stream, video, state);
    // What is left here is 1 to 4 and 7, the video words.
    return serve_video_connection(stream, index, video, state);
}

void accept_agent_connections(const LocalListener& listener, bool video) {
    auto state = std::make_shared<AgentState>();
    for (;;) {
        auto accepted = listener.accept();
        if (!accepted) {
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        LocalStream stream = std::move(*accepted);
        // Only this user's own processes may use the desktop.
        auto same = stream.peer_is_same_user();
        if (!same || !*same) continue;
        // Check and increment can be separate steps because only this loop adds; threads only
        // subtract, so the count cannot pass the limit. Adding before the thread starts keeps a
        // quick connection from taking it below zero.
        if (state->live_connections.load() >= kMaxAgentConnections) continue;
        state->live_connections.fetch_add(1);
        try {
            std::thread(connection_thread, state, std::move(stream), video).detach();
        } catch (...) {
            stop_process("cannot start a connection thread");
        }
    }
}

Status run_agent_or_stream() {
    const auto& args = process_arguments();
    if (args.size() != 1) return fail(kUsage);
    auto dir = TX_TRY(state_dir());
    TX_TRY(ensure_state_dir(dir));
    std::string socket_path = join_path(dir, "desktop.sock");
    const std::string& word = args[0];
    if (word == "--agent") return run_agent(dir, socket_path, false);
    if (word == "--agent-video") return run_agent(dir, socket_path, true);
    if (word == "--desktop-status") return run_desktop_status_client(socket_path);
    // The position in the table is the byte sent to the agent, so "--video-h264-eco" becomes 7.
    // Reordering the words would make clients and a running agent disagree.
    for (std::size_t i = 0; i < kServiceWords.size(); ++i)
        if (word == kServiceWords[i]) return run_stream_client(static_cast<std::uint8_t>(i), socket_path);
    return fail(kUsage);
}

}  // namespace tarnvex
