/*
 * Puts records on the TLS stream, takes them off again and tracks slow writes. send_record copies
 * its data behind a five-byte gap and passes the buffer to write_record, which fills the gap with
 * the header and sends everything under one time limit. read_record does the reverse with two
 * exact reads.
 */
#include "common/nearby_records.h"

#include <algorithm>

namespace tarnvex {

asio::awaitable<Status> send_record(NearbyStream& stream, char kind, std::span<const std::uint8_t> data,
                                    std::chrono::steady_clock::duration limit) {
    if (data.size() > kMaxRecordData)
        co_return std::unexpected(
            condition_failed("the data is at most 65536 bytes long", data.size(), kMaxRecordData));
    std::vector<std::uint8_t> buffer(kRecordHeaderSize + data.size());
    std::copy(data.begin(), data.end(), buffer.begin() + kRecordHeaderSize);
    co_return co_await write_record(stream, kind, buffer, limit);
}

asio::awaitable<Status> write_record(NearbyStream& stream, char kind, std::span<std::uint8_t> buffer,
                                     std::chrono::steady_clock::duration limit) {
    // The lower bound also protects the subtraction below, which would wrap around for a buffer of
    // 4 bytes.
    if (buffer.size() < kRecordHeaderSize || buffer.size() > kMaxRecordSize)
        co_return std::unexpected(condition_failed("the record is 5 to 65541 bytes long"));
    auto n = static_cast<std::uint32_t>(buffer.size() - kRecordHeaderSize);
    buffer[0] = static_cast<std::uint8_t>(kind);
    // The length counts the data without the header, highest byte first: 65,536 is sent as 0, 1,
    // 0, 0.
    buffer[1] = static_cast<std::uint8_t>(n >> 24);
    buffer[2] = static_cast<std::uint8_t>(n >> 16);
    buffer[3] = static_cast<std::uint8_t>(n >> 8);
    buffer[4] = static_cast<std::uint8_t>(n);
    co_return co_await with_timeout(write_exactly(stream, std::span<const std::uint8_t>(buffer)), limit);
}

asio::awaitable<Result<NearbyRecord>> read_record(NearbyStream& stream) {
    std::uint8_t header[kRecordHeaderSize];
    auto [ec, got] = co_await asio::async_read(stream, asio::buffer(header), use_nothrow);
    if (ec) co_return std::unexpected(asio_error(ec));
    std::uint32_t n = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                      (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
    if (n > kMaxRecordData) co_return std::unexpected(make_error("Oversized Nearby record"));
    NearbyRecord record{static_cast<char>(header[0]), std::vector<std::uint8_t>(n)};
    // An empty record is complete with its header.
    if (n > 0) {
        auto [ec2, got2] = co_await asio::async_read(stream, asio::buffer(record.data), use_nothrow);
        if (ec2) co_return std::unexpected(asio_error(ec2));
    }
    co_return record;
}

bool note_slow_send(SlowSendWindow& window, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration write_time) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Ages are cut to whole seconds: 7.999 s counts as 7 and stays, 8.2 s counts as 8 and goes. An
    // instant later than now has age zero and stays.
    std::erase_if(window, [&](auto at) {
        auto age = now > at ? now - at : std::chrono::steady_clock::duration::zero();
        return duration_cast<seconds>(age) >= kSlowSendSpan;
    });
    if (write_time >= kSlowSend) window.push_back(now);
    // Counted on fast writes too, so the result can stay true until old entries expire.
    return window.size() >= 3;
}

}  // namespace tarnvex
