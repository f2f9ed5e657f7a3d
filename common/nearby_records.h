// Framed records of a Nearby session: one kind letter, a 32-bit big-endian length and at most
// 64 KiB of data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/nearby_async.h"
#include "common/nearby_tls.h"
#include "platform/error.h"

namespace tarnvex {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxRecordData = 65536;
inline constexpr std::size_t kMaxRecordSize = kRecordHeaderSize + kMaxRecordData;
inline constexpr std::chrono::seconds kRecordWriteLimit{5};

struct NearbyRecord {
    char kind = 0;
    std::vector<std::uint8_t> data;
};

// Builds the header in front of a copy of data and writes it with write_record.
asio::awaitable<Status> send_record(NearbyStream& stream, char kind, std::span<const std::uint8_t> data,
                                    std::chrono::steady_clock::duration limit = kRecordWriteLimit);

// buffer holds 5 reserved bytes followed by the data; fills in the header and writes the whole
// buffer within the limit. After a time-out the stream is unusable.
asio::awaitable<Status> write_record(NearbyStream& stream, char kind, std::span<std::uint8_t> buffer,
                                     std::chrono::steady_clock::duration limit = kRecordWriteLimit);

// Reads one record; no time limit of its own. An oversized length is refused before anything
// is allocated for the data.
asio::awaitable<Result<NearbyRecord>> read_record(NearbyStream& stream);

// The instants of the recent slow video writes (100 ms or more).
using SlowSendWindow = std::vector<std::chrono::steady_clock::time_point>;
inline constexpr std::chrono::seconds kSlowSendSpan{8};
inline constexpr std::chrono::milliseconds kSlowSend{100};

// Drops entries 8 whole seconds old or older, adds now when the write was slow, and reports
// whether three or more slow writes remain.
bool note_slow_send(SlowSendWindow& window, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration write_time);

}  // namespace tarnvex
