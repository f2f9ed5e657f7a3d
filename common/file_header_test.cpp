/*
 * Tests of the file header's JSON form in both directions. One test writes headers to exact text
 * and reads that text back, then tries two further spellings the reader accepts. The other feeds
 * the reader malformed headers and compares the complete error message, so a change of wording in
 * the shared JSON reader shows up here as well.
 */
#include "common/file_header.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

TEST(FileHeader, WrittenFormReadsBack) {
    struct Case {
        Header header;
        const char* json;
    } cases[] = {
        {Header{"report.pdf", 0}, R"({"name":"report.pdf","size":0})"},
        {Header{"a \"b\".txt", 18446744073709551615u}, R"({"name":"a \"b\".txt","size":18446744073709551615})"},
        {Header{"\xc3\xa9t\xc3\xa9.png", 131072}, "{\"name\":\"\xc3\xa9t\xc3\xa9.png\",\"size\":131072}"},
    };
    // Comparing with the literal text pins the compact form and the order, `name` before `size`.
    // The line break added before reading must be tolerated. 18446744073709551615 is the largest
    // 64-bit value, so a size passed through a signed or floating type would not survive.
    for (const auto& c : cases) {
        EXPECT_EQ(write_header_json(c.header), c.json);
        auto back = read_header_json(std::string(c.json) + "\n");
        ASSERT_TRUE(back) << c.json << ": " << back.error().message;
        EXPECT_EQ(*back, c.header);
    }
    // In an object the names decide, so the order is free. In a list only the position does: name
    // first, then size.
    EXPECT_EQ(*read_header_json(R"({"size":3,"name":"x"})"), (Header{"x", 3}));
    EXPECT_EQ(*read_header_json(R"(["x",3])"), (Header{"x", 3}));
}

TEST(FileHeader, RefusesAnythingElse) {
    struct Case {
        const char* json;
        const char* error;
    } refused[] = {
        {R"({"name":"x","size":1,"mode":0})", "unknown field \"mode\", expected `name`, `size`"},
        {R"({"name":"x","size":-1})",
         "`size`: -1 does not fit an unsigned 64-bit integer (0 to 18446744073709551615)"},
        {R"({"name":"x","size":1.5})", "`size`: expected an unsigned 64-bit integer, found the number 1.5"},
        {R"({"name":"x","size":"1"})", "`size`: expected an unsigned 64-bit integer, found a string"},
        {R"({"name":"x","size":18446744073709551616})",
         "`size`: expected an unsigned 64-bit integer, found the number 18446744073709551616"},
        {R"({"name":"x"})", "missing field `size`"},
        {R"({"size":1})", "missing field `name`"},
        {R"({"name":null,"size":1})", "`name`: expected a string, found null"},
        {R"({"name":"x","name":"y","size":1})", "duplicate key \"name\""},
        {R"(["x"])", "expected a list of 2 values (`name`, `size`), found 1"},
        {R"("x")", "expected an object or a list, found a string"},
    };
    // -1 is reported as out of range, while 18446744073709551616, one above the limit, is reported
    // as a number that is no 64-bit integer.
    for (const auto& c : refused) {
        auto h = read_header_json(c.json);
        ASSERT_FALSE(h) << c.json;
        EXPECT_EQ(h.error().message, c.error) << c.json;
    }
}

}  // namespace
}  // namespace tarnvex
