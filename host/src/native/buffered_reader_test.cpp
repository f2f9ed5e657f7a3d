#include "host/src/native/buffered_reader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarnvex {
namespace {

// A source that hands out its text in pieces of at most `piece` bytes.
BufferedReader reader_over(std::string text, std::size_t piece, std::size_t capacity) {
    auto pos = std::make_shared<std::size_t>(0);
    return BufferedReader(
        [text = std::move(text), piece, pos](std::span<std::byte> out) -> Result<std::size_t> {
            std::size_t n = std::min({piece, out.size(), text.size() - *pos});
            std::memcpy(out.data(), text.data() + *pos, n);
            *pos += n;
            return n;
        },
        capacity);
}

TEST(BufferedReader, LinesAcrossPiecesAndLimits) {
    for (std::size_t piece : {1, 3, 100}) {
        SCOPED_TRACE(piece);
        auto r = reader_over("one\ntwo-long-line\nend", piece, 8);
        std::string line;
        EXPECT_EQ(r.read_line(line, 100).value(), 4u);
        EXPECT_EQ(line, "one\n");
        line.clear();
        // The limit stops the line early; the rest stays for the next call.
        EXPECT_EQ(r.read_line(line, 5).value(), 5u);
        EXPECT_EQ(line, "two-l");
        line.clear();
        EXPECT_EQ(r.read_line(line, 100).value(), 9u);
        EXPECT_EQ(line, "ong-line\n");
        line.clear();
        EXPECT_EQ(r.read_line(line, 100).value(), 3u);
        EXPECT_EQ(line, "end");
        line.clear();
        EXPECT_EQ(r.read_line(line, 100).value(), 0u);
    }
}

TEST(BufferedReader, SourceErrorsAreReturned) {
    BufferedReader r([](std::span<std::byte>) -> Result<std::size_t> { return fail("broken"); }, 16);
    std::string line;
    auto n = r.read_line(line, 10);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message, "broken");
}

}  // namespace
}  // namespace tarnvex
