/*
 * Tests the JSON reader, the record helpers and the writer through their public functions. Most
 * cases compare whole error messages or look for a telling part of them, so a change of wording
 * shows up here. The edges of the limits are tried from both sides, and the string writer is
 * compared with nlohmann-json's own dump over fixed and pseudo-random bytes. Values that Tagged or
 * Fields point into are kept in a deque for the length of a test.
 */
#include "common/json_strict.h"

#include <array>
#include <cstdint>
#include <deque>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnvex::json {
namespace {

// Wrongly accepted text yields a marker that matches no expected error, so the test fails with a
// readable message instead of reading an absent error.
std::string error_of(std::string_view text) {
    auto v = parse(text);
    return v ? std::string("<accepted>") : v.error().message;
}

TEST(JsonParse, RefusesWhatALenientReaderLetsThrough) {
    // The text is a std::string because two cases contain a zero byte and need an explicit length.
    struct Case {
        std::string text;
        std::string error_part;
    } cases[] = {
        {R"({"id":1,"id":2})", "duplicate key \"id\""},
        {R"({"a":{"b":1,"c":[{"x":1,"x":1}]}})", "duplicate key \"x\""},
        {R"({"a":1} x)", "invalid JSON"},
        {R"({"a":1}{})", "invalid JSON"},
        {"[1,2]]", "invalid JSON"},
        {"", "invalid JSON"},
        {"   \n", "invalid JSON"},
        {"\"\xff\"", "invalid JSON"},
        {"\"a\xc0\x80\"", "invalid JSON"},          // overlong zero
        {"\"\xed\xa0\x80\"", "invalid JSON"},       // a surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid JSON"},   // beyond U+10FFFF
        {"\"\xe2\x82\"", "invalid JSON"},           // cut short
        {"{\"\xff\":1}", "invalid JSON"},           // in a key
        {"\xff", "invalid JSON"},
        {"\"a\nb\"", "invalid JSON"},               // raw control character in a string
        {"[1,]", "invalid JSON"},
        {"{'a':1}", "invalid JSON"},
        {"// c\n1", "invalid JSON"},
        {"NaN", "invalid JSON"},
        {"01", "invalid JSON"},
        {std::string("\"a\0b\"", 5), "invalid JSON"},
        {std::string("1\0", 2), "invalid JSON"},
    };
    // Only a part is compared, since the rest of a syntax message is worded by the library.
    for (const auto& c : cases) {
        EXPECT_NE(error_of(c.text).find(c.error_part), std::string::npos) << c.text << " -> " << error_of(c.text);
    }
}

// Covers the trimming in the builder's parse_error: the library's tag, the echo of the last input
// and overlong quoted tokens.
TEST(JsonParse, ErrorsStayShortAndDoNotEchoRawInput) {
    std::string e = error_of("\"abc\xff\"");
    EXPECT_EQ(e.find('\xff'), std::string::npos) << e;
    EXPECT_EQ(e.find("json.exception"), std::string::npos) << e;
    // A one followed by 500000 zeros is too large for a double. The library's message quotes the
    // whole number, so the length check below depends on the cut at 200 bytes.
    std::string overflow = error_of("1" + std::string(500000, '0'));
    EXPECT_TRUE(overflow.starts_with("invalid JSON: number overflow")) << overflow;
    EXPECT_LT(overflow.size(), 300u);
}

// Closing brackets are not needed for the first two inputs: the refusal comes at the 129th opening
// one, before the missing end could matter.
TEST(JsonParse, NestingIsLimitedWithoutRecursion) {
    std::string deep(500000, '[');
    EXPECT_NE(error_of(deep).find("nested deeper than 128"), std::string::npos) << error_of(deep);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_NE(error_of(objects).find("nested deeper"), std::string::npos);

    // Builds n lists inside each other, so nested(2) is `[[]]`.
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // The limit itself is accepted and one level more is refused, first with the default and then
    // with a limit of 3.
    EXPECT_TRUE(parse(nested(128)));
    EXPECT_NE(error_of(nested(129)).find("nested deeper"), std::string::npos);
    EXPECT_TRUE(parse(nested(3), 3));
    EXPECT_FALSE(parse(nested(4), 3));
}

TEST(JsonParse, KeepsKindsOrderAndTrailingWhiteSpace) {
    // The keys are out of alphabetical order so that sorting would show, and the white space at
    // both ends must be accepted.
    auto v = parse(" {\"b\":-1,\"a\":[true,null,\"\\u00e9\"],\"n\":18446744073709551615,\"f\":1.0,\"e\":1e2} \r\n");
    ASSERT_TRUE(v) << v.error().message;
    const Object& o = *v->object();
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0].first, "b");
    EXPECT_EQ(std::get<std::int64_t>(o[0].second.data), -1);
    EXPECT_EQ(o[1].first, "a");
    const Array& a = *o[1].second.array();
    EXPECT_EQ(std::get<bool>(a[0].data), true);
    EXPECT_TRUE(a[1].is_null());
    EXPECT_EQ(*a[2].string(), "\xc3\xa9");
    // The largest uint64 must stay an integer and not turn into OtherNumber.
    EXPECT_EQ(std::get<std::uint64_t>(o[2].second.data), 18446744073709551615u);
    // A fraction or an exponent keeps its spelling, even where the value is a whole number.
    EXPECT_EQ(std::get<OtherNumber>(o[3].second.data).text, "1.0");
    EXPECT_EQ(std::get<OtherNumber>(o[4].second.data).text, "1e2");
}

// Comparing all pairs of 40000 keys would take about 800 million comparisons. No time is measured;
// the test shows that the set takes over from the direct search without losing keys.
TEST(JsonParse, ManyKeysStayLinearAndRepeatsAreStillFound) {
    std::string text = "{";
    // Ends with a comma, so each of the two endings below supplies the last member and the closing
    // brace.
    for (int i = 0; i < 40000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
    std::string ok = text + "\"end\":0}";
    EXPECT_TRUE(parse(ok));
    // The repeated key was inserted long after the switch to the set, so only the set can find it.
    std::string repeated = text + "\"k39999\":0}";
    EXPECT_NE(error_of(repeated).find("duplicate key \"k39999\""), std::string::npos);
}

// Gives the number or the error message as text, so that both outcomes fit in one table. The cast
// to int64 limits accepted values to that range.
template <class Int>
std::string int_result(std::string_view text) {
    auto v = parse(text);
    if (!v) return "parse error";
    auto n = to_int<Int>(*v, "f");
    if (!n) return n.error().message;
    return std::to_string(static_cast<std::int64_t>(*n));
}

TEST(JsonIntegers, FitTheirTypeExactly) {
    // Accepted at both edges.
    EXPECT_EQ(int_result<std::uint8_t>("255"), "255");
    EXPECT_EQ(int_result<std::uint8_t>("0"), "0");
    // Negative numbers reach to_int as int64 and positive ones as uint64, so the two edges of a
    // signed type run through different branches.
    EXPECT_EQ(int_result<std::int8_t>("-128"), "-128");
    EXPECT_EQ(int_result<std::int8_t>("127"), "127");
    EXPECT_EQ(int_result<std::uint16_t>("65535"), "65535");
    EXPECT_EQ(int_result<std::int16_t>("-32768"), "-32768");
    EXPECT_EQ(int_result<std::int16_t>("32767"), "32767");
    EXPECT_EQ(int_result<std::uint32_t>("4294967295"), "4294967295");
    EXPECT_EQ(int_result<std::int64_t>("-9223372036854775808"), "-9223372036854775808");
    EXPECT_EQ(int_result<std::int64_t>("9223372036854775807"), "9223372036854775807");
    // The minus sign makes the parser report a signed 0, which must still pass the lower bound of
    // an unsigned type.
    EXPECT_EQ(int_result<std::uint8_t>("-0"), "0");
    {
        // Checked without int_result, whose cast would turn this maximum into -1.
        auto v = parse("18446744073709551615");
        EXPECT_EQ(*to_int<std::uint64_t>(*v, "f"), 18446744073709551615u);
    }

    // Refused one past each edge, and anything that is not an integer.
    struct Case {
        std::string got;
        std::string want;
    } refused[] = {
        {int_result<std::uint8_t>("256"), "`f`: 256 does not fit an unsigned 8-bit integer (0 to 255)"},
        {int_result<std::uint8_t>("-1"), "`f`: -1 does not fit an unsigned 8-bit integer (0 to 255)"},
        {int_result<std::int8_t>("128"), "`f`: 128 does not fit a signed 8-bit integer (-128 to 127)"},
        {int_result<std::int8_t>("-129"), "`f`: -129 does not fit a signed 8-bit integer (-128 to 127)"},
        {int_result<std::uint16_t>("65536"), "`f`: 65536 does not fit an unsigned 16-bit integer (0 to 65535)"},
        {int_result<std::int16_t>("-32769"), "`f`: -32769 does not fit a signed 16-bit integer (-32768 to 32767)"},
        {int_result<std::int16_t>("32768"), "`f`: 32768 does not fit a signed 16-bit integer (-32768 to 32767)"},
        {int_result<std::uint32_t>("4294967296"),
         "`f`: 4294967296 does not fit an unsigned 32-bit integer (0 to 4294967295)"},
        {int_result<std::uint32_t>("-1"), "`f`: -1 does not fit an unsigned 32-bit integer (0 to 4294967295)"},
        {int_result<std::int64_t>("9223372036854775808"),
         "`f`: 9223372036854775808 does not fit a signed 64-bit integer (-9223372036854775808 to "
         "9223372036854775807)"},
        {int_result<std::int64_t>("-9223372036854775809"),
         "`f`: expected a signed 64-bit integer, found the number -9223372036854775809"},
        {int_result<std::uint64_t>("18446744073709551616"),
         "`f`: expected an unsigned 64-bit integer, found the number 18446744073709551616"},
        {int_result<std::uint64_t>("1.5"), "`f`: expected an unsigned 64-bit integer, found the number 1.5"},
        {int_result<std::uint64_t>("1.0"), "`f`: expected an unsigned 64-bit integer, found the number 1.0"},
        {int_result<std::uint64_t>("1e3"), "`f`: expected an unsigned 64-bit integer, found the number 1e3"},
        {int_result<std::uint64_t>("\"1\""), "`f`: expected an unsigned 64-bit integer, found a string"},
        {int_result<std::uint64_t>("true"), "`f`: expected an unsigned 64-bit integer, found a boolean"},
        {int_result<std::uint64_t>("null"), "`f`: expected an unsigned 64-bit integer, found null"},
        {int_result<std::uint64_t>("[1]"), "`f`: expected an unsigned 64-bit integer, found a list"},
    };
    for (const auto& c : refused) EXPECT_EQ(c.got, c.want);
}

// The order fixes the indexes that read_tagged returns: 0, 1 and 2.
constexpr std::array<std::string_view, 3> kNames = {"Copy", "Paste", "Cut"};

TEST(JsonTagged, TakesBothFormsAndExactNames) {
    // Adding to a deque leaves references to its elements valid, so earlier results keep pointing
    // at live values.
    std::deque<Value> values;
    auto read = [&](std::string_view text) {
        // The parse result is dereferenced unchecked, so each text given to this helper must be
        // valid JSON.
        values.push_back(*parse(text));
        return read_tagged(values.back(), kNames);
    };
    auto s = read("\"Cut\"");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->index, 2u);
    // The string form has no data pointer at all, so expect_no_data passes and expect_data fails.
    EXPECT_EQ(s->data, nullptr);
    EXPECT_TRUE(expect_no_data(*s));
    EXPECT_FALSE(expect_data(*s));

    auto o = read(R"({"Paste":"x"})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->index, 1u);
    ASSERT_TRUE(expect_data(*o));
    // The stars unwrap the Result, then the pointer to the string.
    EXPECT_EQ(*(*expect_data(*o))->string(), "x");
    EXPECT_FALSE(expect_no_data(*o));

    // Here the pointer is set but leads to a JSON null, which also counts as no data.
    auto n = read(R"({"Copy":null})");
    ASSERT_TRUE(n);
    EXPECT_TRUE(expect_no_data(*n));

    // Differs from a known name in case only.
    EXPECT_EQ(read("\"copy\"").error().message, "unknown variant \"copy\", expected one of `Copy`, `Paste`, `Cut`");
    EXPECT_EQ(read(R"({"Copy":null,"Cut":null})").error().message,
              "expected an object with exactly one key, the variant name, found 2 keys");
    // No key, a number and a list: none of them can name a variant.
    EXPECT_FALSE(read("{}"));
    EXPECT_FALSE(read("1"));
    EXPECT_FALSE(read("[\"Copy\"]"));
}

constexpr std::array<std::string_view, 2> kFields = {"name", "size"};

TEST(JsonFields, ObjectOrListInFieldOrder) {
    // Fields point into the value they were read from, which must outlive them.
    std::deque<Value> values;
    auto read = [&](std::string_view text, UnknownKeys u, ListForm l) {
        values.push_back(*parse(text));
        return Fields::read(values.back(), kFields, u, l);
    };
    // The text gives size before name, yet index 0 is name: the order of kFields counts, not that
    // of the document.
    auto o = read(R"({"size":1,"extra":[{}],"name":"a"})", UnknownKeys::Skip, ListForm::Refused);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o->get(0)->string(), "a");
    EXPECT_EQ(std::get<std::uint64_t>(o->get(1)->data), 1u);

    // The name is missing as well, but the unknown key is reported, because read itself does not
    // check for absent fields.
    EXPECT_EQ(read(R"({"size":1,"extra":0})", UnknownKeys::Refuse, ListForm::Refused).error().message,
              "unknown field \"extra\", expected `name`, `size`");
    auto missing = read(R"({"size":1})", UnknownKeys::Refuse, ListForm::Refused);
    ASSERT_TRUE(missing);
    // An absent field is a null pointer from get and an error from required.
    EXPECT_EQ(missing->get(0), nullptr);
    EXPECT_EQ(missing->required(0).error().message, "missing field `name`");

    auto l = read(R"(["a",2])", UnknownKeys::Refuse, ListForm::Allowed);
    ASSERT_TRUE(l);
    EXPECT_EQ(*l->get(0)->string(), "a");
    // One value too few and, below, one too many: a list is never filled up or cut.
    EXPECT_EQ(read(R"(["a"])", UnknownKeys::Refuse, ListForm::Allowed).error().message,
              "expected a list of 2 values (`name`, `size`), found 1");
    EXPECT_FALSE(read(R"(["a",2,3])", UnknownKeys::Refuse, ListForm::Allowed));
    EXPECT_EQ(read(R"(["a",2])", UnknownKeys::Refuse, ListForm::Refused).error().message,
              "expected an object, found a list");
    // A JSON null is not taken for an empty structure.
    EXPECT_EQ(read("null", UnknownKeys::Refuse, ListForm::Allowed).error().message,
              "expected an object or a list, found null");
}

// Indent -1 gives the compact form, false keeps characters beyond ASCII unescaped, and replace
// puts U+FFFD in place of invalid bytes instead of throwing.
std::string nlohmann_dump(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's output is the expected value, including how many replacement characters a broken
// sequence yields.
TEST(JsonWrite, EscapesExactlyAsCompactDump) {
    std::vector<std::string> texts = {
        "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4),
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xef\xbf\xbf\xf4\x8f\xbf\xbf",
        // Invalid UTF-8: lone bytes, overlong forms, surrogates, cut-short and broken sequences.
        "\xff", "a\x80z", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xf5\x80", "\xe2\x82", "\xe2\x82z", "\xe2\x28\xa1", "\xf0\x9f\x98", "\xf0\x9f\x98\xc3\xa9",
        "\xc3", "\xc3\xc3\xa9",
    };
    // Every byte value is followed by an ordinary letter, which must survive even when the byte
    // before it starts a sequence that never completes.
    for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int n = 0; n < 3000; ++n) {
        // Lengths run from 0 to 11 bytes, enough for several sequences to meet or break off at the
        // end.
        std::string s(rng() % 12, '\0');
        for (auto& ch : s) {
            // Mostly bytes that matter to UTF-8, some ASCII and control bytes.
            unsigned r = rng() % 4;
            ch = static_cast<char>(r == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
        }
        texts.push_back(s);
    }
    for (const auto& t : texts) {
        ASSERT_EQ(quote(t), nlohmann_dump(t)) << testing::PrintToString(t);
    }
}

// Only valid UTF-8 can make the round trip, since invalid bytes are replaced on writing.
TEST(JsonWrite, ValidTextReadsBackUnchanged) {
    for (std::string t : {"", "a\"b\\c\n\x01", "\xc3\xa9 \xf0\x9f\x98\x80", "\x7f"}) {
        auto v = parse(quote(t));
        ASSERT_TRUE(v);
        EXPECT_EQ(*v->string(), t);
    }
    std::string out;
    append_uint(out, 18446744073709551615u);
    out += ',';
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
    append_int(out, -9223372036854775807 - 1);
    out += ',';
    append_bool(out, false);
    EXPECT_EQ(out, "18446744073709551615,-9223372036854775808,false");
}

TEST(JsonMessages, QuoteAndCutOutsideTexts) {
    EXPECT_EQ(quote_for_message("a\nb"), "\"a\\nb\"");
    // 63 letters put the first byte of the next character at index 63 and its second at 64, right
    // where the limit falls.
    std::string long_text(63, 'x');
    long_text += "\xc3\xa9" + std::string(100, 'y');
    // The cut falls inside the two-byte character and moves before it.
    EXPECT_EQ(quote_for_message(long_text), "\"" + std::string(63, 'x') + "...\"");
    EXPECT_EQ(at("Key", make_error("missing field `down`")).message, "Key: missing field `down`");
}

}  // namespace
}  // namespace tarnvex::json
