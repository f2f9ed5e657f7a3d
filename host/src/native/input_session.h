// The input service of the desktop agent: the viewer's keyboard and mouse events become real
// input on this desktop, and Copy, Cut and Paste work the desktop's clipboard through key
// chords. A session lives only while the video stream it started with runs, allow-input is on,
// the input desktop opens and one display is active, and while the viewer keeps sending; at its
// end every key and button it holds is released.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/input_records.h"
#include "host/src/native/agent.h"
#include "host/src/native/buffered_reader.h"
#include "host/src/native/worker.h"
#include "host/src/state_dir.h"
#include "platform/error.h"
#include "platform/local_socket.h"

namespace tarnvex {

inline constexpr std::size_t kMaxInputLine = 524288;
inline constexpr std::size_t kMaxInputEvents = 64;
inline constexpr std::chrono::milliseconds kInputLease{3000};

// What the session holds down.
struct HeldInput {
    std::array<bool, 256> keys{};  // by HID keyboard usage
    std::array<bool, 5> buttons{};  // left, right, middle, X1, X2
};

// Everything the session asks of the desktop and of the permissions.
class InputDesktop {
public:
    virtual ~InputDesktop() = default;
    virtual bool inject(const Event& event) = 0;
    virtual bool desktop_ready() = 0;
    virtual bool input_allowed() = 0;
    virtual SharingFlags sharing_flags() = 0;
    virtual std::uint32_t clipboard_sequence() = 0;
    virtual std::optional<std::string> await_copied_text(std::uint32_t before) = 0;
    virtual bool set_clipboard(std::string text) = 0;
};

// The real desktop, permissions and clipboard helpers.
InputDesktop& system_input_desktop();

// One line at a time from the reader thread to the session.
class LineChannel {
public:
    // Waits while the slot is full; false once the receiver has gone.
    bool send(std::string line);
    void close_sender();
    // The next line; none when the limit passed or the sender has stopped.
    std::optional<std::string> receive(std::chrono::milliseconds limit);
    void close_receiver();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<std::string> slot_;
    bool sender_open_ = true;
    bool receiver_open_ = true;
};

// Body of the reader thread: lines up to the limit, each ending in "\n", until the stream ends,
// fails, breaks the limit or the session goes.
void read_input_lines(BufferedReader& reader, LineChannel& channel);

Status release_all_input(HeldInput& held, InputDesktop& desktop);
// Ctrl plus one key, pressed and released, after releasing everything held.
Status press_ctrl_chord(HeldInput& held, std::uint8_t usage, InputDesktop& desktop);
// The copied text, kept only while copying is still allowed on a live session.
std::optional<std::string> copy_result_if_allowed(std::optional<std::string> text, const std::weak_ptr<VideoToken>& token,
                                                  InputDesktop& desktop);

// Carries out one command; the reply to write, or the error that ends the session.
Result<Reply> run_input_command(const InputCommand& command, HeldInput& held, const std::weak_ptr<VideoToken>& token,
                                InputDesktop& desktop);

struct InputSessionOptions {
    std::chrono::milliseconds lease = kInputLease;
    InputDesktop* desktop = nullptr;  // the system's when empty
};

// Writes one reply line.
using LineWriter = std::function<Status(std::string_view)>;

// Serves one input session. The reader is shared with the reader thread, which ends when the
// caller shuts the connection down.
Status run_input_session(std::shared_ptr<BufferedReader> reader, const LineWriter& write,
                         std::weak_ptr<VideoToken> token, const InputSessionOptions& options = {});
Status run_input_session(std::shared_ptr<BufferedReader> reader, const LocalStream& stream,
                         std::weak_ptr<VideoToken> token);

}  // namespace tarnvex
