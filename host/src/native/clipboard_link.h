// The clipboard link: one JSON request per line from the viewer, one reply per line back, with
// the clipboard text as far as the copy and paste permissions allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/src/native/buffered_reader.h"
#include "host/src/native/worker.h"
#include "host/src/state_dir.h"
#include "platform/error.h"
#include "platform/local_socket.h"

namespace tarnvex {

inline constexpr std::size_t kMaxLinkLine = 524288;

struct Request {
    enum class Kind { Ping, Get, Set };
    Kind kind = Kind::Ping;
    std::string text;  // Set only
};

// One request line (with its line end); none when it is not a valid request.
std::optional<Request> parse_request(std::string_view line);

enum class ClipboardStatus { Unavailable, Available };

// One answer of the link (the input pipe has a Reply record of its own).
struct LinkReply {
    enum class Kind { Pong, Content, Ok, Error };
    Kind kind = Kind::Error;
    std::string text;  // Content only
};

// The compact JSON line of a reply or of the hello, ending in "\n".
std::string reply_line(const LinkReply& reply);
std::string hello_line(const SharingFlags& snapshot, ClipboardStatus status);

ClipboardStatus send_clipboard_status(const SharingFlags& snapshot);
Result<LinkReply> handle_link_request(const Request& request, ClipboardStatus status, const SharingFlags& snapshot);
LinkReply run_link_request(const Request& request, const SharingFlags& snapshot, ClipboardStatus status);

struct LinkOptions {
    std::chrono::milliseconds worker_limit = kWorkerAnswerLimit;
};

// Serves one link until the viewer closes it, sends a bad line, falls silent past the
// connection's read time-out or cannot be written to. Holds link.lock meanwhile.
Status serve_agent_records(BufferedReader& reader, const LocalStream& stream, const LinkOptions& options = {});

}  // namespace tarnvex
