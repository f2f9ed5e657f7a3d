// The desktop agent and the entry for arguments that no console command handles.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/local_socket.h"

namespace tarnvex {

// Checks the single option and becomes the agent or one of the stream clients.
Status run_agent_or_stream();

// The service byte is the index of its option word here; 6 is the desktop-status query.
inline constexpr std::array<std::string_view, 8> kServiceWords = {
    "--stdio", "--video", "--video-vaapi", "--video-hevc-high",
    "--video-hevc-ultra", "--input", "--desktop-status", "--video-h264-eco"};
inline constexpr std::uint8_t kServiceStdio = 0;
inline constexpr std::uint8_t kServiceInput = 5;
inline constexpr std::uint8_t kServiceDesktopStatus = 6;

// The process-wide agent id: the first value stored wins.
void store_agent_id(std::string id);
std::optional<std::string> agent_id();

// Draws a new agent id, writes agent-mode ("<id> Video" or "<id> Clipboard", no line end) so
// that a reader never sees it half written, then stores the id.
Status write_agent_mode(const std::string& dir, bool video);

// Owned by the running video stream; input sessions hold a weak reference.
struct VideoToken {};

struct AgentState {
    std::mutex video_token_mutex;
    std::weak_ptr<VideoToken> video_token;
    std::mutex capture;  // try-lock only
    std::mutex control;  // try-lock only
    std::atomic<int> live_connections{0};
};

inline constexpr int kMaxAgentConnections = 8;

struct ConnectionLimits {
    std::chrono::milliseconds read{10000};
    std::chrono::milliseconds write{3000};
};

// Reads the service byte and serves that one service.
Status serve_agent_connection(LocalStream stream, bool video, AgentState& state, const ConnectionLimits& limits = {});

// The accept loop; returns only if the listener fails for good (it never does by itself).
void accept_agent_connections(const LocalListener& listener, bool video);

}  // namespace tarnvex
