/*
 * Tests of the JSON forms of events, commands and replies. For each record a table pairs values
 * with their exact text and runs it in both directions, and a second table lists refused input
 * with the message expected. The messages are compared in full, prefixes included, because the
 * path they spell out shows which step refused the input. Input accepted in a form the writers
 * don't produce is checked separately.
 */
#include "common/input_records.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

// The numbers sit at the limits of their fields, such as -32768 and 32767 for Relative, so a field
// read or written with a narrower type fails here. Button 5 has to pass, since this layer checks
// only the 8-bit range. The same cases are also joined into one list, which tests the batch
// functions against the single-event ones.
TEST(EventRecord, WrittenFormsReadBack) {
    struct Case {
        Event event;
        const char* json;
    } cases[] = {
        {Event::Key{4, true}, R"({"Key":{"usage":4,"down":true}})"},
        {Event::Key{255, false}, R"({"Key":{"usage":255,"down":false}})"},
        {Event::Absolute{0, 65535}, R"({"Absolute":{"x":0,"y":65535}})"},
        {Event::Relative{-32768, 32767}, R"({"Relative":{"dx":-32768,"dy":32767}})"},
        {Event::Button{5, true}, R"({"Button":{"button":5,"down":true}})"},
        {Event::Wheel{-128, 127}, R"({"Wheel":{"dx":-128,"dy":127}})"},
        {Event::Release{}, R"("Release")"},
    };
    std::vector<Event> all;
    std::string list = "[";
    for (const auto& c : cases) {
        EXPECT_EQ(write_event_json(c.event), c.json);
        // Records travel one to a line, so the reader must accept the line break at the end.
        auto back = read_event_json(std::string(c.json) + "\n");
        // A fatal check, because the lines below use the value and would have none to use after a
        // failed read.
        ASSERT_TRUE(back) << c.json << ": " << back.error().message;
        EXPECT_TRUE(*back == c.event) << c.json;
        if (!all.empty()) list += ',';
        list += c.json;
        all.push_back(c.event);
    }
    // The text joined by hand must equal the batch writer's output, which pins the commas and the
    // absence of spaces.
    list += ']';
    EXPECT_EQ(write_event_list_json(all), list);
    auto batch = read_event_list_json(list);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(*batch == all);
}

// Covers what the reader allows beyond the written form: null as the data of Release, a list in
// place of an object, and fields in either order. None of these can be tested by a round trip, as
// the writers produce a single form.
TEST(EventRecord, ReadingRules) {
    struct Accepted {
        const char* json;
        Event event;
    } accepted[] = {
        {R"({"Release":null})", Event::Release{}},
        {R"({"Key":[4,true]})", Event::Key{4, true}},
        {R"({"Key":{"down":true,"usage":4}})", Event::Key{4, true}},
        {R"({"Wheel":[0,-1]})", Event::Wheel{0, -1}},
        {R"({"Absolute":{"x":65535,"y":0}})", Event::Absolute{65535, 0}},
    };
    for (const auto& c : accepted) {
        auto e = read_event_json(c.json);
        ASSERT_TRUE(e) << c.json << ": " << e.error().message;
        EXPECT_TRUE(*e == c.event) << c.json;
    }
    struct Refused {
        const char* json;
        const char* error;
    } refused[] = {
        {R"({"Wheel":{"dx":0,"dy":200}})", "`Wheel`: `dy`: 200 does not fit a signed 8-bit integer (-128 to 127)"},
        {R"({"Relative":{"dx":-32769,"dy":0}})",
         "`Relative`: `dx`: -32769 does not fit a signed 16-bit integer (-32768 to 32767)"},
        {R"({"Absolute":{"x":65536,"y":0}})",
         "`Absolute`: `x`: 65536 does not fit an unsigned 16-bit integer (0 to 65535)"},
        {R"({"Button":{"button":256,"down":true}})",
         "`Button`: `button`: 256 does not fit an unsigned 8-bit integer (0 to 255)"},
        {R"({"Key":{"usage":-1,"down":true}})",
         "`Key`: `usage`: -1 does not fit an unsigned 8-bit integer (0 to 255)"},
        {R"({"Key":{"usage":4.0,"down":true}})",
         "`Key`: `usage`: expected an unsigned 8-bit integer, found the number 4.0"},
        {R"({"Key":{"usage":4,"down":true,"repeat":false}})",
         "`Key`: unknown field \"repeat\", expected `usage`, `down`"},
        {R"({"Key":{"usage":4}})", "`Key`: missing field `down`"},
        {R"({"Key":{"usage":4,"down":1}})", "`Key`: `down`: expected a boolean, found the integer 1"},
        {R"({"Key":{"usage":4,"usage":5,"down":true}})", "duplicate key \"usage\""},
        {R"({"Key":[4]})", "`Key`: expected a list of 2 values (`usage`, `down`), found 1"},
        {R"({"Key":[4,true,0]})", "`Key`: expected a list of 2 values (`usage`, `down`), found 3"},
        {R"("Key")", "`Key`: variant `Key` needs data, found only its name"},
        {R"({"Key":null})", "`Key`: expected an object or a list, found null"},
        {R"({"Release":{}})", "`Release`: variant `Release` takes no data, found an object"},
        {R"({"Release":null,"Key":null})", "expected an object with exactly one key, the variant name, found 2 keys"},
        {R"("release")",
         "unknown variant \"release\", expected one of `Key`, `Absolute`, `Relative`, `Button`, `Wheel`, `Release`"},
        {R"(["Release"])", "expected a variant name or an object with one key, found a list"},
    };
    // The prefixes show where each input failed. A repeated key has none, because the parser stops
    // before a variant is known. "Key" alone and {"Key":null} fail differently: the first has no
    // data, the second has data of the wrong kind. 4.0 is refused although its value is whole.
    for (const auto& c : refused) {
        auto e = read_event_json(c.json);
        ASSERT_FALSE(e) << c.json;
        EXPECT_EQ(e.error().message, c.error) << c.json;
    }
    // The first event is valid, so the error must name position 1, counted from 0.
    auto bad_batch = read_event_list_json(R"(["Release",{"Key":{"usage":4}}])");
    ASSERT_FALSE(bad_batch);
    EXPECT_EQ(bad_batch.error().message, "event 1: `Key`: missing field `down`");
    // A batch is a bare list; the object around it belongs to the Events command.
    EXPECT_FALSE(read_event_list_json(R"({"Events":[]})"));
}

// An empty event list and an empty paste are both valid commands. The last paste holds a quote, a
// line break and a two-byte letter: the first two must be escaped, the letter is written as it is.
TEST(InputCommandRecord, FormsAndRules) {
    struct Case {
        InputCommand command;
        const char* json;
    } cases[] = {
        {InputCommand::Events{}, R"({"Events":[]})"},
        {InputCommand::Events{{Event::Key{4, true}, Event::Release{}}},
         R"({"Events":[{"Key":{"usage":4,"down":true}},"Release"]})"},
        {InputCommand::Copy{}, R"("Copy")"},
        {InputCommand::Cut{}, R"("Cut")"},
        {InputCommand::Paste{""}, R"({"Paste":""})"},
        {InputCommand::Paste{"a\"b\n\xc3\xa9"}, "{\"Paste\":\"a\\\"b\\n\xc3\xa9\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_input_command_json(c.command), c.json);
        auto back = read_input_command_json(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().message;
        EXPECT_TRUE(*back == c.command) << c.json;
    }
    // A command without data may also be written as an object holding null.
    EXPECT_TRUE(*read_input_command_json(R"({"Copy":null})") == InputCommand::Copy{});
    struct Refused {
        const char* json;
        const char* error;
    } refused[] = {
        {R"("Paste")", "`Paste`: variant `Paste` needs data, found only its name"},
        {R"("Events")", "`Events`: variant `Events` needs data, found only its name"},
        {R"({"Paste":null})", "`Paste`: expected a string, found null"},
        {R"({"Paste":7})", "`Paste`: expected a string, found the integer 7"},
        {R"({"Events":{}})", "`Events`: expected a list of events, found an object"},
        {R"({"Events":[{"Wheel":[0,128]}]})",
         "`Events`: event 0: `Wheel`: `dy`: 128 does not fit a signed 8-bit integer (-128 to 127)"},
        {R"({"Cut":true})", "`Cut`: variant `Cut` takes no data, found a boolean"},
        {R"("copy")", "unknown variant \"copy\", expected one of `Events`, `Copy`, `Cut`, `Paste`"},
        {R"({"Copy":null,"Cut":null})", "expected an object with exactly one key, the variant name, found 2 keys"},
    };
    // The Wheel case passes through each level, so its message must list the command, the event's
    // position, the variant and the field in that order. Names are case-sensitive, which is why
    // "copy" is unknown.
    for (const auto& c : refused) {
        auto r = read_input_command_json(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.error) << c.json;
    }
}

TEST(ReplyRecord, FormsRulesAndDebugText) {
    struct Case {
        Reply reply;
        const char* json;
        const char* debug;
    } cases[] = {
        {Reply::Ready{}, R"("Ready")", "Ready"},
        {Reply::Ok{}, R"("Ok")", "Ok"},
        {Reply::Denied{}, R"("Denied")", "Denied"},
        {Reply::Text{"hello"}, R"({"Text":"hello"})", R"(Text("hello"))"},
        {Reply::Text{"a\"b\\c\nd\x01"}, R"({"Text":"a\"b\\c\nd\u0001"})", R"(Text("a\"b\\c\nd\u{1}"))"},
        {Reply::Text{""}, R"({"Text":""})", R"(Text(""))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_reply_json(c.reply), c.json);
        EXPECT_EQ(reply_debug_text(c.reply), c.debug);
        auto back = read_reply_json(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().message;
        EXPECT_TRUE(*back == c.reply) << c.json;
    }
    EXPECT_TRUE(*read_reply_json(R"({"Denied":null})") == Reply::Denied{});
    struct Refused {
        const char* json;
        // Null marks input that the parser itself refuses: a second value after the first, and the
        // byte 0xff, which never occurs in UTF-8.
        const char* error;
    } refused[] = {
        {R"("ready")", "unknown variant \"ready\", expected one of `Ready`, `Ok`, `Text`, `Denied`"},
        {R"("Text")", "`Text`: variant `Text` needs data, found only its name"},
        {R"({"Ok":[]})", "`Ok`: variant `Ok` takes no data, found a list"},
        {R"({"Text":"a"} "Ok")", nullptr},
        {"{\"Text\":\"\xff\"}", nullptr},
    };
    for (const auto& c : refused) {
        auto r = read_reply_json(c.json);
        ASSERT_FALSE(r) << c.json;
        if (c.error) {
            EXPECT_EQ(r.error().message, c.error) << c.json;
        } else {
            // Only the start of the message is fixed here, so the parser's detailed wording can
            // change without breaking this test.
            EXPECT_TRUE(r.error().message.starts_with("invalid JSON")) << r.error().message;
        }
    }
}

}  // namespace
}  // namespace tarnvex
