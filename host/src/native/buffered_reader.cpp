#include "host/src/native/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace tarnvex {

Result<std::size_t> BufferedReader::read_line(std::string& line, std::size_t max) {
    std::size_t taken = 0;
    while (taken < max) {
        if (start_ == end_) {
            start_ = end_ = 0;
            end_ = TX_TRY(source_(std::span(buffer_)));
            if (end_ == 0) break;
        }
        std::size_t avail = std::min(end_ - start_, max - taken);
        const char* p = reinterpret_cast<const char*>(buffer_.data() + start_);
        const void* nl = std::memchr(p, '\n', avail);
        std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1 : avail;
        line.append(p, n);
        start_ += n;
        taken += n;
        if (nl) break;
    }
    return taken;
}

}  // namespace tarnvex
