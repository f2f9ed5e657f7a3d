// The stream clients: standard input and output joined to one service of the desktop agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/local_socket.h"

namespace tarnvex {

// Connects, sends the service byte and copies until the agent closes the stream. The agent
// refuses a service by closing at once: a stream that ends before its first byte is the error
// "the desktop agent gave nothing".
Status run_stream_client(std::uint8_t service, const std::string& socket_path);

// Copies standard input to the agent, then shuts the connection's write direction.
void copy_stdin_to_agent(LocalStream stream);

// Answers each "check" line of standard input with "windows-ready" or "windows-waiting".
Status run_desktop_status_client(const std::string& socket_path,
                                 std::chrono::milliseconds answer_limit = std::chrono::seconds(2));

}  // namespace tarnvex
