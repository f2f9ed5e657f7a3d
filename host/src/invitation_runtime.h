// The invitation window's two threads: the worker thread that runs the Nearby session on its own
// single-threaded runtime, and what the window thread takes from it on each timer tick.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <asio/experimental/concurrent_channel.hpp>

#include "common/nearby_events.h"
#include "drosk/link/src/profile.h"
#include "host/src/drosk_invite.h"
#include "host/src/nearby_window.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace tarnvex {

inline constexpr std::chrono::milliseconds kInvitationTick{250};
inline constexpr std::string_view kSessionEndedText = "Nearby session ended.";

// The session of one invitation, reporting on the channel until it ends.
using InvitationSession = std::function<asio::awaitable<Status>(std::shared_ptr<NearbyEventChannel> events)>;

// What one tick shows: the lines, and a question for the window to ask.
struct InvitationUpdate {
    InvitationLines lines;
    bool closed = false;
    std::optional<nearby_event::Question> question;
};

// The lines for one event (a question's lines; the question itself is answered apart).
InvitationLines event_lines(const NearbyEvent& event, bool preapproved);

// Asks the approval questions for a viewer's request and answers it; declining, or a session that
// stopped waiting, leaves the reply unanswered.
void answer_question(nearby_event::Question question, const Ask& ask);

class InvitationRuntime {
public:
    explicit InvitationRuntime(bool preapproved);
    InvitationRuntime(const InvitationRuntime&) = delete;
    InvitationRuntime& operator=(const InvitationRuntime&) = delete;
    // Ends the window side (as close_window) if the caller did not.
    ~InvitationRuntime();

    // Starts the worker thread; a thread that cannot be made stops the process.
    void start(InvitationSession session);

    // The window's tick: the closed view once the session ended, otherwise at most one event.
    std::optional<InvitationUpdate> tick();

    // The window is gone: cancels a running session and waits for the worker thread.
    void close_window();

    bool preapproved() const { return preapproved_; }

private:
    void run(InvitationSession session);

    bool preapproved_;
    asio::io_context io_{1};
    std::shared_ptr<NearbyEventChannel> events_;
    asio::experimental::concurrent_channel<void(std::error_code, bool)> window_closed_;
    std::mutex mutex_;
    std::optional<std::string> final_text_;
    std::thread worker_;
};

// What the connect window hands on: a waiting viewer to connect to, or a relay invitation.
struct WaitingViewer {
    std::string host;
    std::uint16_t port = 0;
    SecretString code;
};
using ConnectChoice = std::variant<WaitingViewer, DroskInvite>;

// The connect window's check of what was typed: the address and code of a waiting viewer, or
// with a relay profile the code alone.
Result<ConnectChoice> check_connect(const std::optional<Profile>& relay, std::string_view address,
                                    std::string_view code);

}  // namespace tarnvex

namespace tarnvex {

// The windows of the Windows build; on Linux there are none.
bool nearby_windows_available();

// Shows the invitation window from `module` until it is closed; false when it could not be shown.
bool show_invitation_window(void* module, InvitationRuntime& runtime, bool connect_road);

enum class ConnectOutcome { Connect, Cancel, Failed };
// Shows the connect window; on Connect the checked choice is in `chosen`.
ConnectOutcome show_connect_window(void* module, const std::optional<Profile>& relay,
                                   std::optional<ConnectChoice>& chosen);

// The file dialog for a relay profile; none when cancelled.
std::optional<std::string> choose_profile_file();

}  // namespace tarnvex
