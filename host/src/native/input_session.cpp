/*
 * Runs an input session in lock step: a reply is written, one line is awaited, parsed and carried
 * out, and its result becomes the next reply. A detached thread reads the lines and hands them
 * over through LineChannel, whose single slot holds it back while the session is busy. HeldInput
 * records what is down, so repeated presses are dropped and everything still held is let go when
 * the loop ends. Since the stream, the permission or the desktop can change at any moment,
 * session_ready is asked again around each wait.
 */
#include "host/src/native/input_session.h"

#include <thread>
#include <type_traits>

#include "common/helpers.h"
#include "host/src/native/clipboard.h"
#include "host/src/native/input_injection.h"

namespace tarnvex {

namespace {

// HID keyboard usages, which also serve as indices into HeldInput::keys.
constexpr std::uint8_t kLeftControl = 0xE0;
constexpr std::uint8_t kUsageC = 0x06;
constexpr std::uint8_t kUsageX = 0x1B;
constexpr std::uint8_t kUsageV = 0x19;

class SystemInputDesktop final : public InputDesktop {
public:
    bool inject(const Event& event) override { return inject_event(event); }
    bool desktop_ready() override { return input_desktop_ready(); }
    // The qualified name is needed: inside the class the plain one finds this member, which would
    // call itself.
    bool input_allowed() override { return ::tarnvex::input_allowed(); }
    SharingFlags sharing_flags() override { return ::tarnvex::sharing_flags(); }
    std::uint32_t clipboard_sequence() override { return platform_clipboard_sequence(); }
    std::optional<std::string> await_copied_text(std::uint32_t before) override {
        return ::tarnvex::await_copied_text(before);
    }
    bool set_clipboard(std::string text) override { return set_clipboard_on_thread(std::move(text)); }
};

Error injection_failed() { return make_error("desktop input unavailable"); }

// The session may go on acting on the desktop.
bool session_ready(const std::weak_ptr<VideoToken>& token, InputDesktop& desktop) {
    // Checked from left to right, so the desktop is not asked once the stream has ended or input
    // is off.
    return !token.expired() && desktop.input_allowed() && desktop.desktop_ready();
}

// Marks the key and injects it, unless it is already in that state.
bool set_key(HeldInput& held, std::uint8_t usage, bool down, InputDesktop& desktop) {
    if (held.keys[usage] == down) return true;
    // Marked before injecting, so that a press reported as failed is still released at the end of
    // the session.
    held.keys[usage] = down;
    return desktop.inject(Event::Key{usage, down});
}

Result<Reply> run_events(const std::vector<Event>& events, HeldInput& held, InputDesktop& desktop) {
    // Checked before the loop, so a list of 65 injects nothing. Later errors stop at the event
    // concerned and leave the earlier ones done.
    if (events.size() > kMaxInputEvents) return fail("too many input events");
    for (const Event& event : events) {
        Status done = std::visit(
            [&](const auto& e) -> Status {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, Event::Key>) {
                    if (!set_key(held, e.usage, e.down, desktop)) return std::unexpected(injection_failed());
                } else if constexpr (std::is_same_v<T, Event::Button>) {
                    // Guards the index into the five buttons: 4 is the last valid one.
                    if (e.button >= held.buttons.size()) return fail("unknown button");
                    if (held.buttons[e.button] == e.down) return {};
                    held.buttons[e.button] = e.down;
                    if (!desktop.inject(e)) return std::unexpected(injection_failed());
                } else if constexpr (std::is_same_v<T, Event::Release>) {
                    // Expanded here into single releases; the desktop does not receive a Release
                    // event.
                    return release_all_input(held, desktop);
                } else {
                    // Moves and wheel turns hold nothing down, so they pass straight through and
                    // repeats count.
                    if (!desktop.inject(e)) return std::unexpected(injection_failed());
                }
                return {};
            },
            static_cast<const Event::variant&>(event));
        if (!done) return std::unexpected(std::move(done).error());
    }
    return Reply::Ok{};
}

Result<Reply> run_copy(std::uint8_t usage, HeldInput& held, const std::weak_ptr<VideoToken>& token,
                       InputDesktop& desktop) {
    if (!desktop.sharing_flags().copy) return Reply::Denied{};
    // Read before the chord, so that the text the chord copies counts as a change from this
    // number. Reading it afterwards could miss a fast copy.
    std::uint32_t before = desktop.clipboard_sequence();
    if (!session_ready(token, desktop)) return Reply::Denied{};
    TX_TRY(press_ctrl_chord(held, usage, desktop));
    // Waiting for the text takes time in which the permission may be withdrawn, so the result is
    // checked once more before it leaves.
    auto text = copy_result_if_allowed(desktop.await_copied_text(before), token, desktop);
    if (!text) return Reply::Denied{};
    return Reply::Text{std::move(*text)};
}

Result<Reply> run_paste(const std::string& text, HeldInput& held, const std::weak_ptr<VideoToken>& token,
                        InputDesktop& desktop) {
    // All of this comes before the clipboard is touched: a refused paste leaves the user's
    // clipboard as it was.
    if (!valid_text_payload(text) || !desktop.sharing_flags().paste || !session_ready(token, desktop))
        return Reply::Denied{};
    if (!desktop.set_clipboard(text)) return Reply::Denied{};
    // The permission or the desktop may have changed while the clipboard was written.
    if (!session_ready(token, desktop) || !desktop.sharing_flags().paste) return Reply::Denied{};
    TX_TRY(press_ctrl_chord(held, kUsageV, desktop));
    return Reply::Ok{};
}

// Both pointers are held by value because the thread is detached and may outlive the session that
// started it.
void reader_thread(std::shared_ptr<BufferedReader> reader, std::shared_ptr<LineChannel> channel) {
    // An exception leaving a thread function would end the whole process; here it counts as the
    // end of the input.
    try {
        read_input_lines(*reader, *channel);
    } catch (...) {
    }
    // Wakes a waiting session at once, which would otherwise sit out its lease.
    channel->close_sender();
}

}  // namespace

InputDesktop& system_input_desktop() {
    // Allocated and not deleted, so it stays valid even while the process shuts down.
    static auto* desktop = new SystemInputDesktop;
    return *desktop;
}

bool LineChannel::send(std::string line) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !slot_ || !receiver_open_; });
    if (!receiver_open_) return false;
    slot_ = std::move(line);
    // Both sides wait on the same condition variable for different things, so everyone is woken
    // and tests its own condition.
    cv_.notify_all();
    return true;
}

void LineChannel::close_sender() {
    std::lock_guard lock(m_);
    // The slot is left alone: a line already handed over can still be received after the sender
    // stops.
    sender_open_ = false;
    cv_.notify_all();
}

std::optional<std::string> LineChannel::receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return slot_ || !sender_open_; });
    // The limit passing and the sender stopping look the same to the caller.
    if (!slot_) return std::nullopt;
    std::optional<std::string> line = std::move(slot_);
    // A moved-from optional still counts as full. Without the reset the sender would go on waiting
    // and the next receive would return a leftover string.
    slot_.reset();
    cv_.notify_all();
    return line;
}

void LineChannel::close_receiver() {
    std::lock_guard lock(m_);
    receiver_open_ = false;
    // Drops a line nobody will read; clearing the flag makes a waiting send return false.
    slot_.reset();
    cv_.notify_all();
}

void read_input_lines(BufferedReader& reader, LineChannel& channel) {
    for (;;) {
        std::string line;
        // Asking for one byte more than the limit lets an overlong line be told from one that just
        // fits: 524288 bytes with the "\n" pass, 524289 do not.
        auto n = reader.read_line(line, kMaxInputLine + 1);
        // The zero check must come before line.back(), which needs a non-empty string. A last line
        // without "\n" was cut off and is not passed on.
        if (!n || *n == 0 || line.back() != '\n' || line.size() > kMaxInputLine) return;
        if (!channel.send(std::move(line))) return;
    }
}

Status release_all_input(HeldInput& held, InputDesktop& desktop) {
    Status first;
    auto note = [&](bool delivered) {
        // `first` tests true as long as no error is stored, so the earliest failure is kept and
        // the loops still try everything else.
        if (!delivered && first) first = std::unexpected(injection_failed());
    };
    for (std::size_t usage = 0; usage < held.keys.size(); ++usage) {
        if (!held.keys[usage]) continue;
        // Cleared whatever the injection returns, so a key is released once and not tried again on
        // a later call.
        held.keys[usage] = false;
        note(desktop.inject(Event::Key{static_cast<std::uint8_t>(usage), false}));
    }
    for (std::size_t button = 0; button < held.buttons.size(); ++button) {
        if (!held.buttons[button]) continue;
        held.buttons[button] = false;
        note(desktop.inject(Event::Button{static_cast<std::uint8_t>(button), false}));
    }
    return first;
}

Status press_ctrl_chord(HeldInput& held, std::uint8_t usage, InputDesktop& desktop) {
    // A held Shift or Alt would turn the chord into a different shortcut.
    TX_TRY(release_all_input(held, desktop));
    // Stops at the first failure. If the press of C fails, Control and C are both still marked,
    // and the release at the end of the session covers them.
    if (!set_key(held, kLeftControl, true, desktop) || !set_key(held, usage, true, desktop) ||
        !set_key(held, usage, false, desktop) || !set_key(held, kLeftControl, false, desktop))
        return std::unexpected(injection_failed());
    return {};
}

std::optional<std::string> copy_result_if_allowed(std::optional<std::string> text, const std::weak_ptr<VideoToken>& token,
                                                  InputDesktop& desktop) {
    if (!text || !session_ready(token, desktop) || !desktop.sharing_flags().copy) return std::nullopt;
    return text;
}

Result<Reply> run_input_command(const InputCommand& command, HeldInput& held, const std::weak_ptr<VideoToken>& token,
                                InputDesktop& desktop) {
    if (auto* events = std::get_if<InputCommand::Events>(&command)) return run_events(events->events, held, desktop);
    if (std::holds_alternative<InputCommand::Copy>(command)) return run_copy(kUsageC, held, token, desktop);
    if (std::holds_alternative<InputCommand::Cut>(command)) return run_copy(kUsageX, held, token, desktop);
    // Paste is what remains after the three tests above; std::get would throw for any other kind.
    return run_paste(std::get<InputCommand::Paste>(command).text, held, token, desktop);
}

Status run_input_session(std::shared_ptr<BufferedReader> reader, const LineWriter& write,
                         std::weak_ptr<VideoToken> token, const InputSessionOptions& options) {
    InputDesktop& desktop = options.desktop ? *options.desktop : system_input_desktop();
    // Refused before the reader thread exists and before a single line is written.
    if (!session_ready(token, desktop)) return fail("input unavailable");
    auto channel = std::make_shared<LineChannel>();
    try {
        // It ends by itself once the caller shuts the connection down.
        std::thread(reader_thread, std::move(reader), channel).detach();
    } catch (...) {
        return fail("cannot start the input reader");
    }
    HeldInput held;
    // Sent as the first reply, before any command is read.
    Reply pending = Reply::Ready{};
    Status result;
    for (;;) {
        if (!session_ready(token, desktop)) break;
        std::string line = write_reply_json(pending);
        line += '\n';
        if (auto written = write(line); !written) {
            result = std::move(written);
            break;
        }
        auto next = channel->receive(options.lease);
        // A silent viewer or a closed connection is a normal end: `result` keeps its success
        // value. The lease starts afresh for each line.
        if (!next) break;
        // The wait may have lasted up to the whole lease, so a line that arrives after the
        // conditions changed is dropped unparsed.
        if (!session_ready(token, desktop)) break;
        auto command = read_input_command_json(*next);
        if (!command) {
            result = std::unexpected(with_context(std::move(command).error(), "bad input record"));
            break;
        }
        auto reply = run_input_command(*command, held, token, desktop);
        if (!reply) {
            result = std::unexpected(std::move(reply).error());
            break;
        }
        pending = std::move(*reply);
        if (token.expired()) break;
    }
    // Frees a reader thread that is blocked handing over a line.
    channel->close_receiver();
    (void)release_all_input(held, desktop);
    token.reset();
    return result;
}

Status run_input_session(std::shared_ptr<BufferedReader> reader, const LocalStream& stream,
                         std::weak_ptr<VideoToken> token) {
    // Capturing the stream by reference is enough, as the call returns only after the session's
    // last write.
    return run_input_session(
        std::move(reader), [&stream](std::string_view line) { return stream.write_all(line); }, std::move(token));
}

}  // namespace tarnvex
