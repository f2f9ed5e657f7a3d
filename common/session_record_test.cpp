/*
 * Pins the JSON form of the session record in both directions. Written text is compared byte for
 * byte, records are sent through writer and reader and compared whole, and hand-written texts
 * probe what the reader tolerates and what it refuses. Error messages are part of the expectation,
 * including the path of field names in front of them. A new field or phase therefore needs changes
 * in the sample, the literal texts and the error table.
 */
#include "common/session_record.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

// Gives every field a value other than its default, so a field lost on the way out or back shows
// up as an inequality.
Session sample() {
    Session s;
    s.id = "0123456789abcdef0123456789abcdef";
    s.peer = "192.168.1.20";
    s.fingerprint = "fedcba9876543210fedcba9876543210";
    s.state = "Connected";
    s.permissions = "Video, Control, Files";
    s.cipher = "X25519 + ML-KEM-768";
    s.network = Live{Phase::Connected, 1234};
    return s;
}

TEST(SessionRecord, WritesTheFixedKeyOrder) {
    Session fresh;
    fresh.id = "00000000000000000000000000000000";
    fresh.state = "Invitation open";
    // Unset fields are still written, as an empty string or null, so the set of keys does not
    // depend on the state of the session.
    EXPECT_EQ(write_session_json(fresh),
              R"({"id":"00000000000000000000000000000000","peer":"","fingerprint":null,"state":"Invitation open",)"
              R"("permissions":"","cipher":"","network":{"phase":"Idle","tcp_us":null}})");
    EXPECT_EQ(write_session_json(sample()),
              R"({"id":"0123456789abcdef0123456789abcdef","peer":"192.168.1.20",)"
              R"("fingerprint":"fedcba9876543210fedcba9876543210","state":"Connected",)"
              R"("permissions":"Video, Control, Files","cipher":"X25519 + ML-KEM-768",)"
              R"("network":{"phase":"Connected","tcp_us":1234}})");
    Session odd = fresh;
    // The value holds a real quote and a real line break. The raw string searched for below holds
    // a backslash before each instead, which is the escaped form JSON requires.
    odd.state = "quote \" and \n line";
    EXPECT_NE(write_session_json(odd).find(R"("state":"quote \" and \n line")"), std::string::npos);
}

TEST(SessionRecord, EveryPhaseAndRoundTripTimeReadsBack) {
    for (Phase p : {Phase::Idle, Phase::Advertising, Phase::Connecting, Phase::Authenticated, Phase::Connected}) {
        // Unset, zero and the largest 32-bit value: unset must not collapse into 0, and 4294967295
        // must survive without wrapping.
        for (std::optional<std::uint32_t> t : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0),
                                               std::optional<std::uint32_t>(4294967295u)}) {
            Session s = sample();
            s.network = Live{p, t};
            auto back = read_session_json(write_session_json(s));
            ASSERT_TRUE(back) << back.error().message;
            // Session compares member by member, so this covers the fields around the network
            // record as well.
            EXPECT_EQ(*back, s) << write_session_json(s);
        }
    }
    // An unset fingerprint is written as null and must come back unset, not as an empty string.
    Session none = sample();
    none.fingerprint.reset();
    EXPECT_EQ(*read_session_json(write_session_json(none)), none);
}

TEST(SessionRecord, ReaderIsLenientOnlyWhereAllowed) {
    // Holds the five required keys without the braces, so each case can append further members
    // before closing the object.
    const std::string base = R"("id":"a","peer":"p","state":"s","permissions":"","cipher":"X25519")";
    // Lacking network: Idle with no round-trip time; null fingerprint: a one-time invitation;
    // keys in any order; unknown keys with any value are skipped.
    for (const std::string& text : std::vector<std::string>{
             "{" + base + "}",
             "{" + base + R"(,"fingerprint":null})",
             R"({"network":{},"cipher":"X25519","permissions":"","state":"s","peer":"p","id":"a"})",
             "{" + base + R"(,"newer":{"deep":[1,{"x":null}]},"network":{"later":true}})",
         }) {
        auto s = read_session_json(text);
        ASSERT_TRUE(s) << text << ": " << s.error().message;
        EXPECT_EQ(s->id, "a");
        EXPECT_EQ(s->cipher, "X25519");
        EXPECT_FALSE(s->fingerprint);
        // In the last text the network object holds only an unknown key, which must give the same
        // result as leaving the network out.
        EXPECT_EQ(s->network, Live{});
    }
    // The time stands before the phase here, so the reader must go by key and not by position.
    auto with_live = read_session_json("{" + base + R"(,"fingerprint":"f","network":{"tcp_us":7,"phase":"Connecting"}})");
    ASSERT_TRUE(with_live);
    EXPECT_EQ(with_live->fingerprint, "f");
    EXPECT_EQ(with_live->network, (Live{Phase::Connecting, 7}));

    // Each text breaks one rule. 4294967296 is one more than the largest accepted time, "idle"
    // shows that phase names are case-sensitive, and the two lists show that a record cannot be
    // given by position.
    struct Case {
        std::string text;
        std::string error;
    } refused[] = {
        {R"({"id":"a","peer":"p","state":"s","permissions":""})", "missing field `cipher`"},
        {R"({"peer":"p","state":"s","permissions":"","cipher":""})", "missing field `id`"},
        {"{" + base + R"(,"id":"b"})", "duplicate key \"id\""},
        {"{" + base + R"(,"network":{"phase":"Live"}})",
         "`network`: `phase`: unknown variant \"Live\", expected one of `Idle`, `Advertising`, `Connecting`, "
         "`Authenticated`, `Connected`"},
        {"{" + base + R"(,"network":{"phase":"idle"}})",
         "`network`: `phase`: unknown variant \"idle\", expected one of `Idle`, `Advertising`, `Connecting`, "
         "`Authenticated`, `Connected`"},
        {"{" + base + R"(,"network":{"tcp_us":4294967296}})",
         "`network`: `tcp_us`: 4294967296 does not fit an unsigned 32-bit integer (0 to 4294967295)"},
        {"{" + base + R"(,"network":{"tcp_us":-1}})",
         "`network`: `tcp_us`: -1 does not fit an unsigned 32-bit integer (0 to 4294967295)"},
        {"{" + base + R"(,"network":{"tcp_us":1.5}})",
         "`network`: `tcp_us`: expected an unsigned 32-bit integer, found the number 1.5"},
        {"{" + base + R"(,"network":{"phase":"Idle","phase":"Idle"}})", "duplicate key \"phase\""},
        {"{" + base + R"(,"network":null})", "`network`: expected an object, found null"},
        {"{" + base + R"(,"network":["Idle",null]})", "`network`: expected an object, found a list"},
        {"{" + base + R"(,"fingerprint":7})", "`fingerprint`: expected a string, found the integer 7"},
        {R"({"id":null,"peer":"p","state":"s","permissions":"","cipher":""})", "`id`: expected a string, found null"},
        {R"(["a","p",null,"s","","",{}])", "expected an object, found a list"},
        {"{" + base + "} {}", "invalid JSON"},
    };
    for (const auto& c : refused) {
        auto s = read_session_json(c.text);
        ASSERT_FALSE(s) << c.text;
        // Only the start of a syntax error is pinned; whatever detail follows it may change
        // without breaking the test.
        if (c.error == "invalid JSON") {
            EXPECT_TRUE(s.error().message.starts_with(c.error)) << s.error().message;
        } else {
            EXPECT_EQ(s.error().message, c.error) << c.text;
        }
    }
}

TEST(LiveRecord, StandsAloneAndAcceptsBothPhaseForms) {
    EXPECT_EQ(write_live_json(Live{}), R"({"phase":"Idle","tcp_us":null})");
    EXPECT_EQ(write_live_json(Live{Phase::Authenticated, 0}), R"({"phase":"Authenticated","tcp_us":0})");
    // A variant may also be written as an object with the variant's name as its one key and null
    // as its data; it reads the same as the plain string.
    EXPECT_EQ(*read_live_json(R"({"phase":{"Advertising":null}})"), Live{Phase::Advertising});
    // A missing phase and a null time both fall back to the defaults.
    EXPECT_EQ(*read_live_json(R"({"tcp_us":null})"), Live{});
    // Data other than null under the variant's name is refused, and so is a number in place of the
    // name.
    EXPECT_FALSE(read_live_json(R"({"phase":{"Advertising":1}})"));
    EXPECT_FALSE(read_live_json(R"({"phase":5})"));
}

}  // namespace
}  // namespace tarnvex
