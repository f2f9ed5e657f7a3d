/*
 * Converts input events, commands and replies to and from JSON. Writing visits the variant and
 * appends to a string the caller owns, so an event list or a command nests its events without
 * temporary strings. Reading goes the other way in steps: parse the text, match the variant name
 * against a table, then convert the data by the index found. An error passes outward through these
 * steps and gains a prefix at each, which yields messages such as "`Events`: event 0: `Wheel`:
 * `dy`: ...". The tables, the switches and the literal names in the writers must therefore agree.
 */
#include "common/input_records.h"

#include <array>

namespace tarnvex {

namespace {

// The position in each of these tables is the index the readers switch on, so reordering a table
// without its switch would turn one variant into another. The writers spell the same names as
// literals, and a name changed on one side only would no longer read back.
constexpr std::array<std::string_view, 6> kEventNames = {"Key", "Absolute", "Relative", "Button", "Wheel", "Release"};
constexpr std::array<std::string_view, 4> kCommandNames = {"Events", "Copy", "Cut", "Paste"};
constexpr std::array<std::string_view, 4> kReplyNames = {"Ready", "Ok", "Text", "Denied"};

// Position matters here too: it ties a name to the first or second value, and it is the order of
// the list form, as in [4,true] for a key.
constexpr std::array<std::string_view, 2> kKeyFields = {"usage", "down"};
constexpr std::array<std::string_view, 2> kAbsoluteFields = {"x", "y"};
constexpr std::array<std::string_view, 2> kMoveFields = {"dx", "dy"};
constexpr std::array<std::string_view, 2> kButtonFields = {"button", "down"};

// Joins several lambdas into one visitor, and overload resolution picks the one for the
// alternative held. A variant that gains an alternative without a matching lambda fails to
// compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the lambda types be deduced from the braces, since they can't be named.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// {"Name":{"a":A,"b":B}} for the events whose two fields are numbers or booleans.
template <class A, class B>
void append_two_fields(std::string& out, std::string_view name, std::string_view a_key, A a, std::string_view b_key,
                       B b) {
    // bool has to be tested first: it counts as an unsigned type, so it would otherwise reach the
    // integer branch instead of being written as true or false. The 8-bit fields are handled as
    // numbers, not as characters.
    auto value = [&out](auto v) {
        if constexpr (std::is_same_v<decltype(v), bool>) {
            json::append_bool(out, v);
        } else if constexpr (std::is_signed_v<decltype(v)>) {
            json::append_int(out, v);
        } else {
            json::append_uint(out, v);
        }
    };
    // The names go out unescaped, which holds because the callers pass plain literals without
    // quotes or backslashes.
    out += "{\"";
    out += name;
    out += "\":{\"";
    out += a_key;
    out += "\":";
    value(a);
    out += ",\"";
    out += b_key;
    out += "\":";
    value(b);
    out += "}}";
}

// Reads the two fields of an event variant, given as an object or as a list of both values.
template <class A, class B>
Result<std::pair<A, B>> read_two_fields(const json::Value& data, const std::array<std::string_view, 2>& names) {
    // Both fields are fetched before either is converted, so with {"usage":-1} the missing `down`
    // is reported rather than the bad number.
    auto fields = TX_TRY(json::Fields::read(data, names, json::UnknownKeys::Refuse, json::ListForm::Allowed));
    const json::Value* a_value = TX_TRY(fields.required(0));
    const json::Value* b_value = TX_TRY(fields.required(1));
    // The target type appears only in the result and can't be deduced, hence the explicit template
    // calls below. It also sets the accepted range: 200 passes as std::uint8_t but not as
    // std::int8_t.
    auto read = []<class T>(const json::Value& v, std::string_view field) -> Result<T> {
        if constexpr (std::is_same_v<T, bool>) {
            return json::to_bool(v, field);
        } else {
            return json::to_int<T>(v, field);
        }
    };
    A a = TX_TRY(read.template operator()<A>(*a_value, names[0]));
    B b = TX_TRY(read.template operator()<B>(*b_value, names[1]));
    return std::pair<A, B>{a, b};
}

// Builds the event for an index into kEventNames. Release is settled first because it must come
// without data, whereas the others must have some. Errors leave here without the variant name;
// event_from_json adds it.
Result<Event> event_variant(const json::Tagged& t) {
    if (t.index == 5) {
        TX_TRY(json::expect_no_data(t));
        return Event::Release{};
    }
    const json::Value* data = TX_TRY(json::expect_data(t));
    switch (t.index) {
        case 0: {
            // The inner parentheses keep the comma between the template arguments from splitting
            // the macro's argument.
            auto [usage, down] = TX_TRY((read_two_fields<std::uint8_t, bool>(*data, kKeyFields)));
            return Event::Key{usage, down};
        }
        case 1: {
            auto [x, y] = TX_TRY((read_two_fields<std::uint16_t, std::uint16_t>(*data, kAbsoluteFields)));
            return Event::Absolute{x, y};
        }
        case 2: {
            auto [dx, dy] = TX_TRY((read_two_fields<std::int16_t, std::int16_t>(*data, kMoveFields)));
            return Event::Relative{dx, dy};
        }
        case 3: {
            auto [button, down] = TX_TRY((read_two_fields<std::uint8_t, bool>(*data, kButtonFields)));
            return Event::Button{button, down};
        }
        // Reached for index 4, Wheel. It shares its field names with Relative but is limited to
        // -128 to 127. A name added to the table needs its own case, or it would be read as a
        // wheel event.
        default: {
            auto [dx, dy] = TX_TRY((read_two_fields<std::int8_t, std::int8_t>(*data, kMoveFields)));
            return Event::Wheel{dx, dy};
        }
    }
}

// Text that fails to parse returns before the converter runs, so those errors carry no variant
// prefix. The parsed value lives only for this call; the records keep their own strings and
// vectors.
template <class T>
Result<T> read_text(std::string_view text, Result<T> (*from_json)(const json::Value&)) {
    auto v = TX_TRY(json::parse(text));
    return from_json(v);
}

}  // namespace

void append_event_json(std::string& out, const Event& e) {
    std::visit(Overloaded{
                   [&](const Event::Key& k) { append_two_fields(out, "Key", "usage", k.usage, "down", k.down); },
                   [&](const Event::Absolute& a) { append_two_fields(out, "Absolute", "x", a.x, "y", a.y); },
                   [&](const Event::Relative& r) { append_two_fields(out, "Relative", "dx", r.dx, "dy", r.dy); },
                   [&](const Event::Button& b) {
                       append_two_fields(out, "Button", "button", b.button, "down", b.down);
                   },
                   [&](const Event::Wheel& w) { append_two_fields(out, "Wheel", "dx", w.dx, "dy", w.dy); },
                   [&](const Event::Release&) { out += "\"Release\""; },
               },
               e);
}

std::string write_event_json(const Event& e) {
    std::string out;
    append_event_json(out, e);
    return out;
}

void append_event_list_json(std::string& out, const std::vector<Event>& events) {
    out += '[';
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The comma goes in front of each event but the first, so an empty list is written as [].
        if (i) out += ',';
        append_event_json(out, events[i]);
    }
    out += ']';
}

std::string write_event_list_json(const std::vector<Event>& events) {
    std::string out;
    append_event_list_json(out, events);
    return out;
}

void append_input_command_json(std::string& out, const InputCommand& c) {
    std::visit(Overloaded{
                   [&](const InputCommand::Events& e) {
                       out += "{\"Events\":";
                       append_event_list_json(out, e.events);
                       out += '}';
                   },
                   [&](const InputCommand::Copy&) { out += "\"Copy\""; },
                   [&](const InputCommand::Cut&) { out += "\"Cut\""; },
                   [&](const InputCommand::Paste& p) {
                       out += "{\"Paste\":";
                       // The pasted text may hold quotes and line breaks; escaping them keeps the
                       // command on one line.
                       json::append_string(out, p.text);
                       out += '}';
                   },
               },
               c);
}

std::string write_input_command_json(const InputCommand& c) {
    std::string out;
    append_input_command_json(out, c);
    return out;
}

void append_reply_json(std::string& out, const Reply& r) {
    std::visit(Overloaded{
                   [&](const Reply::Ready&) { out += "\"Ready\""; },
                   [&](const Reply::Ok&) { out += "\"Ok\""; },
                   [&](const Reply::Text& t) {
                       out += "{\"Text\":";
                       json::append_string(out, t.text);
                       out += '}';
                   },
                   [&](const Reply::Denied&) { out += "\"Denied\""; },
               },
               r);
}

std::string write_reply_json(const Reply& r) {
    std::string out;
    append_reply_json(out, r);
    return out;
}

Result<Event> event_from_json(const json::Value& v) {
    // An unknown name fails here, before there is a variant name to put in front of the message.
    auto tagged = TX_TRY(json::read_tagged(v, kEventNames));
    auto e = event_variant(tagged);
    if (!e) return std::unexpected(json::at("`" + std::string(tagged.name) + "`", std::move(e).error()));
    return e;
}

// A batch is read entirely or not at all: the first bad event ends it, and the events before it
// are dropped. The position in the message counts from 0.
Result<std::vector<Event>> event_list_from_json(const json::Value& v) {
    const json::Array* items = v.array();
    if (!items) return fail("expected a list of events, found " + json::describe(v));
    std::vector<Event> events;
    events.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto e = event_from_json((*items)[i]);
        if (!e) return std::unexpected(json::at("event " + std::to_string(i), std::move(e).error()));
        events.push_back(std::move(*e));
    }
    return events;
}

Result<InputCommand> input_command_from_json(const json::Value& v) {
    auto tagged = TX_TRY(json::read_tagged(v, kCommandNames));
    // Puts the command's name in front of an error. TX_TRY would pass the error on without it, so
    // the steps below test their results by hand.
    auto where = [&](Error e) { return std::unexpected(json::at("`" + std::string(tagged.name) + "`", std::move(e))); };
    switch (tagged.index) {
        case 0: {
            auto data = json::expect_data(tagged);
            if (!data) return where(std::move(data).error());
            // The first star unwraps the result, the second follows the pointer to the JSON value.
            auto events = event_list_from_json(**data);
            if (!events) return where(std::move(events).error());
            return InputCommand::Events{std::move(*events)};
        }
        case 1:
        // Copy and Cut share the check that no data came with them; the index then tells them
        // apart.
        case 2: {
            if (auto s = json::expect_no_data(tagged); !s) return where(std::move(s).error());
            if (tagged.index == 1) return InputCommand::Copy{};
            return InputCommand::Cut{};
        }
        default: {
            auto data = json::expect_data(tagged);
            if (!data) return where(std::move(data).error());
            auto text = json::to_string(**data, "");
            if (!text) return where(std::move(text).error());
            return InputCommand::Paste{std::move(*text)};
        }
    }
}

Result<Reply> reply_from_json(const json::Value& v) {
    auto tagged = TX_TRY(json::read_tagged(v, kReplyNames));
    auto where = [&](Error e) { return std::unexpected(json::at("`" + std::string(tagged.name) + "`", std::move(e))); };
    // Text is the one reply with data. Handling it first lets the other three share a single
    // check, and leaves index 3, Denied, as the default below.
    if (tagged.index == 2) {
        auto data = json::expect_data(tagged);
        if (!data) return where(std::move(data).error());
        auto text = json::to_string(**data, "");
        if (!text) return where(std::move(text).error());
        return Reply::Text{std::move(*text)};
    }
    if (auto s = json::expect_no_data(tagged); !s) return where(std::move(s).error());
    switch (tagged.index) {
        case 0: return Reply::Ready{};
        case 1: return Reply::Ok{};
        default: return Reply::Denied{};
    }
}

// These text readers differ only in the converter they hand to read_text.
Result<Event> read_event_json(std::string_view text) { return read_text<Event>(text, event_from_json); }
Result<std::vector<Event>> read_event_list_json(std::string_view text) {
    return read_text<std::vector<Event>>(text, event_list_from_json);
}
Result<InputCommand> read_input_command_json(std::string_view text) {
    return read_text<InputCommand>(text, input_command_from_json);
}
Result<Reply> read_reply_json(std::string_view text) { return read_text<Reply>(text, reply_from_json); }

std::string reply_debug_text(const Reply& r) {
    return std::visit(Overloaded{
                          [](const Reply::Ready&) { return std::string("Ready"); },
                          [](const Reply::Ok&) { return std::string("Ok"); },
                          [](const Reply::Denied&) { return std::string("Denied"); },
                          [](const Reply::Text& t) {
                              // Escaped so that a line break or a control character in the text
                              // cannot break up the message it is shown in.
                              static constexpr char kHex[] = "0123456789abcdef";
                              std::string s = "Text(\"";
                              for (char ch : t.text) {
                                  // Where char is signed, a UTF-8 byte such as 0xC3 would be
                                  // negative and pass the test for control characters below. As an
                                  // unsigned value it is 195 and is copied unchanged.
                                  const auto c = static_cast<unsigned char>(ch);
                                  switch (c) {
                                      case '"': s += "\\\""; break;
                                      case '\\': s += "\\\\"; break;
                                      case '\n': s += "\\n"; break;
                                      case '\r': s += "\\r"; break;
                                      case '\t': s += "\\t"; break;
                                      case 0: s += "\\0"; break;
                                      default:
                                          if (c < 0x20 || c == 0x7f) {
                                              s += "\\u{";
                                              if (c >> 4) s += kHex[c >> 4];
                                              s += kHex[c & 0xF];
                                              s += '}';
                                          } else {
                                              s += ch;
                                          }
                                  }
                              }
                              s += "\")";
                              return s;
                          },
                      },
                      r);
}

}  // namespace tarnvex
