// A byte source read through a fixed buffer, line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tarnvex {

class BufferedReader {
public:
    // Reads up to out.size() bytes; 0 means the end.
    using Source = std::function<Result<std::size_t>(std::span<std::byte>)>;
    BufferedReader(Source source, std::size_t capacity) : source_(std::move(source)), buffer_(capacity) {}

    // Appends bytes up to and including "\n" to line, but never more than max bytes; returns how
    // many were appended (0 only at the end of the source).
    Result<std::size_t> read_line(std::string& line, std::size_t max);

private:
    Source source_;
    std::vector<std::byte> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace tarnvex
