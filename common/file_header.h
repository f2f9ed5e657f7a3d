// The header that announces a file sent into the inbox: the name the viewer proposes and the
// exact number of data bytes that follow it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_strict.h"
#include "platform/error.h"

namespace tarnvex {

struct Header {
    // As proposed by the viewer; checked where the file is received.
    std::string name;
    std::uint64_t size = 0;

    bool operator==(const Header&) const = default;
};

// {"name":"…","size":N}, compact, without a line break.
void append_header_json(std::string& out, const Header& h);
std::string write_header_json(const Header& h);

// An object with exactly `name` and `size`, or a list of the two values; anything else is refused.
Result<Header> header_from_json(const json::Value& v);
Result<Header> read_header_json(std::string_view text);

}  // namespace tarnvex
