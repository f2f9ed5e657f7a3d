/*
 * Exercises the records over TLS connections on the local machine, and the slow-write window with
 * made-up instants. A connection test spawns coroutines on the stream ends it needs, drives them
 * with the loop's run() and then checks what they stored through pointers to the test's locals.
 * Those locals therefore have to outlive the run. Both ends share one loop, so a coroutine has to
 * suspend before its peer can move on.
 */
#include "common/nearby_records.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/nearby_loopback.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using test::Loopback;

// A TLS connection between the host configuration and a viewer, ready for records.
struct Connection {
    // Declared first and so destroyed last, after the two streams that run on its I/O context.
    std::unique_ptr<Loopback> loop = std::make_unique<Loopback>();
    // Empty until this side's handshake has ended, then a stream or an error, so the constructor
    // can tell an unfinished handshake from a failed one.
    std::optional<Result<NearbyStream>> host;
    std::optional<Result<NearbyStream>> viewer;

    Connection() {
        // Both sides are spawned before run(), since a handshake needs each of them to answer the
        // other.
        loop->spawn(host_side(loop.get(), &host));
        loop->spawn(viewer_side(loop->endpoint(), &viewer));
        loop->run();
        EXPECT_TRUE(host && *host && viewer && *viewer);
        // A context that has run out of work stays stopped, and the next run() would return at
        // once without this restart.
        loop->io().restart();
    }
    NearbyStream& h() { return **host; }
    NearbyStream& v() { return **viewer; }

    static asio::awaitable<void> host_side(Loopback* loop, std::optional<Result<NearbyStream>>* out) {
        auto config = nearby_tls_config(false);
        if (!config) {
            // The error is stored rather than lost, so the constructor's expectation fails on it.
            out->emplace(std::unexpected(config.error()));
            co_return;
        }
        out->emplace(co_await test::accept_tls(loop->acceptor(), *config));
    }
    static asio::awaitable<void> viewer_side(asio::ip::tcp::endpoint ep, std::optional<Result<NearbyStream>>* out) {
        out->emplace(co_await viewer_connect(ep, ViewerOptions{}));
    }
};

// Gives 1, 8, 15 and so on modulo 256. The values repeat only after 256 bytes, so data shifted by
// a few bytes does not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

// sizes is taken by value because the coroutine runs after the caller's expression has ended; a
// reference to a temporary would dangle. Each result is kept, and a failed send does not stop the
// rest.
asio::awaitable<void> send_all(NearbyStream* s, std::vector<std::size_t> sizes, std::vector<Status>* results) {
    for (auto n : sizes) results->push_back(co_await send_record(*s, 'V', pattern(n)));
}

asio::awaitable<void> read_n(NearbyStream* s, int count, std::vector<Result<NearbyRecord>>* out) {
    for (int i = 0; i < count; ++i) {
        out->push_back(co_await read_record(*s));
        // Stops after the first error, which stays as the last entry; a later read could not find
        // the start of a record.
        if (!out->back()) co_return;
    }
}

TEST(NearbyRecords, CarriesEmptyAndFullRecordsBothWays) {
    Connection c;
    // Covers no data, the smallest data and the exact limit. The empty record at the end shows
    // that the reader is still in step after a full one.
    const std::vector<std::size_t> sizes = {0, 1, 65536, 0};
    for (bool from_host : {true, false}) {
        std::vector<Status> sent;
        std::vector<Result<NearbyRecord>> got;
        c.loop->spawn(send_all(from_host ? &c.h() : &c.v(), sizes, &sent));
        c.loop->spawn(read_n(from_host ? &c.v() : &c.h(), static_cast<int>(sizes.size()), &got));
        c.loop->run();
        // Needed for the second direction, which uses the same connection and loop.
        c.loop->io().restart();
        ASSERT_EQ(got.size(), sizes.size());
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            ASSERT_TRUE(sent[i]) << flatten(sent[i].error());
            ASSERT_TRUE(got[i]) << flatten(got[i].error());
            EXPECT_EQ(got[i]->kind, 'V');
            EXPECT_EQ(got[i]->data, pattern(sizes[i]));
        }
    }
}

asio::awaitable<void> read_raw(NearbyStream* s, std::size_t n, std::vector<std::uint8_t>* out) {
    out->resize(n);
    auto r = co_await read_exactly(*s, *out);
    // Cleared on failure, so that a partly filled buffer is not compared as if it had arrived.
    if (!r) out->clear();
}

asio::awaitable<void> write_records_in_place(NearbyStream* s, std::vector<Status>* results) {
    // The filler 0xEE differs from each expected header byte, so a byte that write_record failed
    // to set would show.
    std::vector<std::uint8_t> empty(5, 0xEE);
    results->push_back(co_await write_record(*s, 'K', empty));
    // Data behind the five reserved bytes is sent as it is.
    std::vector<std::uint8_t> chunk = {0, 0, 0, 0, 0, 'a', 'b', 'c'};
    results->push_back(co_await write_record(*s, 'V', chunk));
}

TEST(NearbyRecords, WritesTheHeaderInPlace) {
    Connection c;
    std::vector<Status> sent;
    std::vector<std::uint8_t> raw;
    c.loop->spawn(write_records_in_place(&c.h(), &sent));
    // 13 bytes are the empty record's 5 and the second record's 5 + 3. Reading them raw checks the
    // bytes on the stream without relying on read_record.
    c.loop->spawn(read_raw(&c.v(), 13, &raw));
    c.loop->run();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0] && sent[1]);
    EXPECT_EQ(raw, (std::vector<std::uint8_t>{'K', 0, 0, 0, 0, 'V', 0, 0, 0, 3, 'a', 'b', 'c'}));
}

asio::awaitable<void> oversized_writes(NearbyStream* s, std::vector<Status>* results) {
    // The three refused sizes each lie one step outside a limit: 65,537 bytes of data, a buffer of
    // 4 where the header needs 5, and one of 65,542 where 65,541 is the most.
    results->push_back(co_await send_record(*s, 'V', pattern(65537)));
    std::vector<std::uint8_t> short_buffer(4);
    results->push_back(co_await write_record(*s, 'V', short_buffer));
    std::vector<std::uint8_t> long_buffer(65542);
    results->push_back(co_await write_record(*s, 'V', long_buffer));
    // Nothing of the refused records reached the stream.
    results->push_back(co_await send_record(*s, 'C', pattern(2)));
}

TEST(NearbyRecords, RefusesOversizedDataBeforeWriting) {
    Connection c;
    std::vector<Status> sent;
    std::vector<Result<NearbyRecord>> got;
    c.loop->spawn(oversized_writes(&c.h(), &sent));
    // Asks for a single record. Since it turns out to be the 'C' sent last, none of the three
    // refused writes left bytes in front of it.
    c.loop->spawn(read_n(&c.v(), 1, &got));
    c.loop->run();
    ASSERT_EQ(sent.size(), 4u);
    ASSERT_FALSE(sent[0]);
    EXPECT_EQ(sent[0].error().message,
              "Condition failed: the data is at most 65536 bytes long (65537 vs 65536)");
    ASSERT_FALSE(sent[1]);
    EXPECT_EQ(sent[1].error().message, "Condition failed: the record is 5 to 65541 bytes long");
    EXPECT_FALSE(sent[2]);
    EXPECT_TRUE(sent[3]);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->kind, 'C');
    EXPECT_EQ(got[0]->data, pattern(2));
}

// Ends the connection in one of two ways: with a TLS shutdown, which announces the end to the
// peer, or by closing the socket under TLS without notice.
asio::awaitable<void> write_raw_then_close(NearbyStream* s, std::vector<std::uint8_t> bytes, bool close_notify) {
    (void)co_await write_exactly(*s, bytes);
    if (close_notify) {
        auto [ec] = co_await s->async_shutdown(use_nothrow);
        (void)ec;
    } else {
        std::error_code ignored;
        s->lowest_layer().close(ignored);
    }
}

// Reads one record, then drops the connection so that a peer waiting in its shutdown ends.
asio::awaitable<void> read_one_then_close(NearbyStream* s, std::vector<Result<NearbyRecord>>* out) {
    out->push_back(co_await read_record(*s));
    std::error_code ignored;
    s->lowest_layer().close(ignored);
}

TEST(NearbyRecords, RefusesOversizedLengthsAndTruncatedRecords) {
    // In the first case the length bytes 0, 1, 0, 1 mean 65,537, one over the limit. The cases
    // with length 9 supply only 2 bytes of data, so the second read of read_record ends early.
    // Each cut-off record has to give the same error, whether or not the end was announced.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool close_notify;
        const char* error;
    } cases[] = {
        {"65537 announced", {'V', 0, 1, 0, 1, 'x', 'y'}, false, "Oversized Nearby record"},
        {"largest length", {'V', 0xFF, 0xFF, 0xFF, 0xFF}, false, "Oversized Nearby record"},
        {"inside the length, no close_notify", {'V', 0, 0}, false, "End of file"},
        {"inside the data, close_notify", {'V', 0, 0, 0, 9, 1, 2}, true, "End of file"},
        {"inside the data, no close_notify", {'V', 0, 0, 0, 9, 1, 2}, false, "End of file"},
        {"nothing at all", {}, false, "End of file"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs its own connection, as both sides leave theirs closed.
        Connection c;
        std::vector<Result<NearbyRecord>> got;
        c.loop->spawn(write_raw_then_close(&c.v(), k.bytes, k.close_notify));
        c.loop->spawn(read_one_then_close(&c.h(), &got));
        c.loop->run();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_FALSE(got[0]);
        EXPECT_EQ(got[0].error().message, k.error);
    }
}

asio::awaitable<void> write_until_failure(NearbyStream* s, std::chrono::milliseconds limit, Status* last,
                                          int* written) {
    auto data = pattern(65536);
    // Nobody reads, so sends succeed only until the buffers between the two ends are full. The
    // bound ends the loop even if that does not happen, after 4,000 records or 250 MiB of data.
    for (*written = 0; *written < 4000; ++*written) {
        *last = co_await send_record(*s, 'V', data, limit);
        if (!*last) co_return;
    }
}

TEST(NearbyRecords, WriteFailsWithTheTimeOutWhenThePeerStopsReading) {
    Connection c;
    Status last;
    int written = 0;
    auto started = std::chrono::steady_clock::now();
    c.loop->spawn(write_until_failure(&c.h(), 300ms, &last, &written));
    c.loop->run();
    ASSERT_FALSE(last) << written << " records written";
    EXPECT_TRUE(is_timeout(last.error())) << flatten(last.error());
    // The failing write must have waited out its whole limit, so the run cannot be shorter than
    // 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

asio::awaitable<void> read_with_limit(NearbyStream* s, std::chrono::milliseconds limit, Result<NearbyRecord>* out) {
    *out = co_await with_timeout(read_record(*s), limit);
}

TEST(NearbyRecords, AReadUnderATimeLimitEndsWithTheTimeOut) {
    Connection c;
    // Starts as a different error, so a coroutine that did not finish cannot pass for a time-out.
    Result<NearbyRecord> got = std::unexpected(make_error("not run"));
    c.loop->spawn(read_with_limit(&c.h(), 200ms, &got));
    c.loop->run(std::chrono::seconds(10));
    ASSERT_FALSE(got);
    EXPECT_TRUE(is_timeout(got.error())) << flatten(got.error());
    EXPECT_EQ(got.error().message, "Timed out");
}

TEST(NearbyRecords, SlowSendWindowCountsThreeSlowWritesWithinEightSeconds) {
    using clock = std::chrono::steady_clock;
    // A fixed instant in place of the real clock makes the ages below exact and the test
    // independent of its own speed.
    const clock::time_point t0{};
    {
        SlowSendWindow w;
        EXPECT_FALSE(note_slow_send(w, t0, 120ms));
        EXPECT_FALSE(note_slow_send(w, t0 + 3s, 120ms));
        // The first entry is 7.9 s old, which counts as 7 whole seconds, so it stays and this
        // write is the third.
        EXPECT_TRUE(note_slow_send(w, t0 + 7900ms, 120ms));
        // A fast write adds nothing but still reports the full window.
        EXPECT_TRUE(note_slow_send(w, t0 + 7950ms, 99ms));
        EXPECT_EQ(w.size(), 3u);
    }
    {
        SlowSendWindow w;
        note_slow_send(w, t0, 120ms);
        note_slow_send(w, t0 + 3s, 120ms);
        // The first entry is 8.2 s old, 8 whole seconds: gone.
        EXPECT_FALSE(note_slow_send(w, t0 + 8200ms, 120ms));
        // The entries from 3 s and 8.2 s remain.
        EXPECT_EQ(w.size(), 2u);
    }
    {
        SlowSendWindow w{t0 + 10s};  // in the future: age zero, kept
        // Exactly 100 ms already counts as slow, so this write joins the future entry and makes
        // two.
        EXPECT_FALSE(note_slow_send(w, t0, 100ms));
        EXPECT_EQ(w.size(), 2u);
        EXPECT_FALSE(note_slow_send(w, t0 + 100ms, 1s - 1ns - 900ms));  // 99.999999 ms
        // At 7.999 s the entry from t0 still counts as 7 seconds old; with the future entry and
        // this write the window holds three.
        EXPECT_TRUE(note_slow_send(w, t0 + 7999ms, 1s));
    }
}

}  // namespace
}  // namespace tarnvex
