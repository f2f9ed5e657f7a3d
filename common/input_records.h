// The records of the input pipe: one input event, one request to the input helper, and the
// helper's reply. Each travels as one compact JSON value on one line; the viewer's input batches
// are JSON lists of the same events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_strict.h"
#include "platform/error.h"

namespace tarnvex {

namespace input_event {
// A key of the USB HID keyboard page (page 7).
struct Key {
    std::uint8_t usage = 0;
    bool down = false;
    bool operator==(const Key&) const = default;
};
// A position on the full 0 to 65535 scale of each screen axis.
struct Absolute {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Absolute&) const = default;
};
struct Relative {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    bool operator==(const Relative&) const = default;
};
// 0 left, 1 right, 2 middle, 3 first extra, 4 second extra; other numbers are refused where the
// event is applied, not here.
struct Button {
    std::uint8_t button = 0;
    bool down = false;
    bool operator==(const Button&) const = default;
};
// Notches, horizontal and vertical.
struct Wheel {
    std::int8_t dx = 0;
    std::int8_t dy = 0;
    bool operator==(const Wheel&) const = default;
};
// Release every key and button held.
struct Release {
    bool operator==(const Release&) const = default;
};
}  // namespace input_event

struct Event : std::variant<input_event::Key, input_event::Absolute, input_event::Relative, input_event::Button,
                            input_event::Wheel, input_event::Release> {
    using variant::variant;
    using Key = input_event::Key;
    using Absolute = input_event::Absolute;
    using Relative = input_event::Relative;
    using Button = input_event::Button;
    using Wheel = input_event::Wheel;
    using Release = input_event::Release;
    bool operator==(const Event&) const = default;
};

namespace input_command {
struct Events {
    std::vector<Event> events;
    bool operator==(const Events&) const = default;
};
struct Copy {
    bool operator==(const Copy&) const = default;
};
struct Cut {
    bool operator==(const Cut&) const = default;
};
struct Paste {
    std::string text;
    bool operator==(const Paste&) const = default;
};
}  // namespace input_command

struct InputCommand
    : std::variant<input_command::Events, input_command::Copy, input_command::Cut, input_command::Paste> {
    using variant::variant;
    using Events = input_command::Events;
    using Copy = input_command::Copy;
    using Cut = input_command::Cut;
    using Paste = input_command::Paste;
    bool operator==(const InputCommand&) const = default;
};

namespace input_reply {
struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Ok {
    bool operator==(const Ok&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Denied {
    bool operator==(const Denied&) const = default;
};
}  // namespace input_reply

struct Reply : std::variant<input_reply::Ready, input_reply::Ok, input_reply::Text, input_reply::Denied> {
    using variant::variant;
    using Ready = input_reply::Ready;
    using Ok = input_reply::Ok;
    using Text = input_reply::Text;
    using Denied = input_reply::Denied;
    bool operator==(const Reply&) const = default;
};

// Compact JSON without the line break; the append forms add to a document being written.
void append_event_json(std::string& out, const Event& e);
std::string write_event_json(const Event& e);
void append_event_list_json(std::string& out, const std::vector<Event>& events);
std::string write_event_list_json(const std::vector<Event>& events);
void append_input_command_json(std::string& out, const InputCommand& c);
std::string write_input_command_json(const InputCommand& c);
void append_reply_json(std::string& out, const Reply& r);
std::string write_reply_json(const Reply& r);

// Strict readers: exact variant names, exact field sets, integers of each field's range. The text
// readers take one JSON value with optional white space (such as the line break) around it.
Result<Event> event_from_json(const json::Value& v);
Result<std::vector<Event>> event_list_from_json(const json::Value& v);
Result<InputCommand> input_command_from_json(const json::Value& v);
Result<Reply> reply_from_json(const json::Value& v);
Result<Event> read_event_json(std::string_view text);
Result<std::vector<Event>> read_event_list_json(std::string_view text);
Result<InputCommand> read_input_command_json(std::string_view text);
Result<Reply> read_reply_json(std::string_view text);

// "Ready", "Ok", "Denied", or Text("...") with the text quoted and escaped, for error messages
// that show an unexpected reply.
std::string reply_debug_text(const Reply& r);

}  // namespace tarnvex
