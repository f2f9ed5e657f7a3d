// The session's helper children: video children tried mode by mode, and files handed to the
// real `tarnvex-host --receive` in a private profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/nearby_media.h"
#include "common/nearby_receiver.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Modes in the order they are tried. The log of the fake program shows what they start: 0 is
// --video-hevc-high, 1 is --video-h264-eco and 2 is --video.
const std::vector<int> all_modes{0, 1, 2}, h264_modes{1, 2}, hevc_only{0}, no_modes;

// Runs one coroutine to its end on a fresh runtime.
void run_io(const std::function<asio::awaitable<void>()>& body, std::chrono::seconds limit = 60s) {
    // The bodies passed in use EXPECT with co_return because the ASSERT macros contain a plain
    // return, which a coroutine does not allow.
    asio::io_context io;
    bool done = false;
    // done is set after an exception too, so a throw and a hang are reported as different
    // failures.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        if (e) ADD_FAILURE() << "coroutine threw";
    });
    // Returns as soon as no work is left, or at the limit, so a coroutine that hangs fails the
    // test instead of blocking the whole run.
    io.run_for(limit);
    EXPECT_TRUE(done) << "still running after " << limit.count() << " s";
}

// Only a view: the characters must live until the awaited call that uses them has finished.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs the fake video program by a plan of option=action pairs: "end" gives no video and "hang"
// stays silent until it is timed out. An option the plan does not name delivers video.
class VideoChild : public ::testing::Test {
protected:
    HelperLauncher launcher(std::string plan) {
        return HelperLauncher(test::test_program_path("tx-fake-video"),
                              {{"TX_FAKE_VIDEO", std::move(plan)}, {"TX_FAKE_VIDEO_LOG", log_}});
    }
    // The options of the started children in order, one on a line, or an empty text when there is
    // no log.
    std::string tried() { return test::read_text_file(log_).value_or(""); }
    test::TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    std::string log_ = join_path(dir_.path(), "video.log");
};

TEST_F(VideoChild, EveryModeWithoutVideoGivesTheLastErrorAfterAllTries) {
    VideoStartLimits limits;
    auto l = launcher("--video-hevc-high=end,--video-h264-eco=end,--video=end");
    run_io([&]() -> asio::awaitable<void> {
        auto start = Clock::now();
        auto r = co_await run_video_process(l, all_modes, false, limits);
        auto took = Clock::now() - start;
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().message, kNoVideoText);
        }
        EXPECT_GE(took, 600ms);  // a pause after modes 0 and 1, none after mode 2
        EXPECT_LT(took, 5s);
    });
    EXPECT_EQ(tried(), "--video-hevc-high\n--video-h264-eco\n--video\n");
}

TEST_F(VideoChild, AHangingModeTimesOutAndTheNextOneRuns) {
    VideoStartLimits limits;
    // Mode 1 hangs for its 400 ms and the pause adds 100 ms, which gives the lower bound of 500 ms
    // checked below. Mode 2 has a limit of its own, so the short one does not cut off the child
    // that works.
    limits.normal = 400ms;
    limits.normal_mode2 = 5s;
    limits.pause = 100ms;
    auto l = launcher("--video-h264-eco=hang");
    run_io([&]() -> asio::awaitable<void> {
        auto start = Clock::now();
        auto r = co_await run_video_process(l, h264_modes, false, limits);
        EXPECT_GE(Clock::now() - start, 500ms);
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        EXPECT_EQ(r->mode(), kVideoModeH264);
        EXPECT_FALSE(r->hevc());
        // The bytes that proved the start are the first ones the caller reads.
        std::string got;
        std::vector<std::uint8_t> buf(3);  // small reads split the first chunk too
        // "FIRST --video" and "frame 1" with their newlines are 14 + 8 = 22 bytes, so reading them
        // takes at least eight calls, and the bytes read ahead during the start must be handed out
        // across several of them.
        while (got.find("frame 1\n") == std::string::npos) {
            auto n = co_await r->read(buf);
            EXPECT_TRUE(n && *n > 0);
            if (!n || *n == 0) break;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        // rfind from position 0 can match only at the very start. A prefix is compared because the
        // last read may bring up to two bytes of what follows.
        EXPECT_EQ(got.rfind("FIRST --video\nframe 1\n", 0), 0u) << got;
    });
    EXPECT_EQ(tried(), "--video-h264-eco\n--video\n");
}

TEST_F(VideoChild, QuickStartsLimitEveryTryAndOnlyTheLastErrorRemains) {
    VideoStartLimits limits;
    // The quick limit holds for mode 2 as well: the two hanging modes cost about 2 x 300 ms plus
    // the pauses, well below the 4 seconds allowed.
    limits.quick = 300ms;
    auto l = launcher("--video-hevc-high=end,--video-h264-eco=hang,--video=hang");
    run_io([&]() -> asio::awaitable<void> {
        auto start = Clock::now();
        auto r = co_await run_video_process(l, all_modes, true, limits);
        EXPECT_LT(Clock::now() - start, 4s);
        EXPECT_FALSE(r.has_value());
        if (!r) {
            // Mode 0 ended without video, but the timeout of mode 2 came last and replaces that
            // error.
            EXPECT_EQ(r.error().message, kCaptureTimedOutText);
        }
        // With no modes to try there is no child whose error could be returned, so a text of its
        // own is expected.
        auto hevc = co_await run_video_process(l, no_modes, true, limits);
        EXPECT_FALSE(hevc.has_value());
        if (!hevc) {
            EXPECT_EQ(hevc.error().message, "Video unavailable");
        }
    });
}

TEST_F(VideoChild, HevcModeIsReportedAndAMissingProgramFailsToStart) {
    VideoStartLimits limits;
    auto l = launcher("");
    run_io([&]() -> asio::awaitable<void> {
        auto r = co_await run_video_process(l, hevc_only, false, limits);
        EXPECT_TRUE(r && r->hevc() && r->mode() == kVideoModeHevcHigh);
        // Calls the spawn step directly, without the loop over modes. The failure must come back
        // as an error value; an exception would be reported by run_io.
        HelperLauncher missing(join_path(dir_.path(), "no-such-program"), {});
        auto m = co_await spawn_video_process(missing, 1);
        EXPECT_FALSE(m.has_value());
    });
}

class SendFile : public ::testing::Test {
protected:
    // Files are switched on first because the receiver refuses them otherwise. Outside Windows,
    // SIGPIPE is ignored so that writing to a receiver that has already exited gives an error
    // instead of ending the test program.
    void SetUp() override {
#ifndef _WIN32
        ::signal(SIGPIPE, SIG_IGN);
#endif
        auto r = test::run_host(home_.path(), {"files", "on"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        launcher_ = HelperLauncher(test::program_path("tarnvex-host"), test::profile_env(home_.path()));
    }
    std::string inbox(std::string_view name = {}) const {
        std::string dir = join_path(home_.path(), "tarnvex-inbox");
        return name.empty() ? dir : join_path(dir, name);
    }
    // A missing inbox sets ec and yields an empty list, the same as an empty folder. The names are
    // sorted because a directory is listed in no fixed order.
    std::vector<std::string> inbox_entries() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(inbox()), ec)) {
            auto name = e.path().filename().u8string();
            names.emplace_back(name.begin(), name.end());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Waits until the inbox holds exactly `names` (a dropped receiver cleans up on its own).
    void expect_inbox_soon(const std::vector<std::string>& names) {
        // Polls because a dropped receiver removes its partial file after this side has moved on;
        // the check below then reports what is really there.
        auto until = Clock::now() + 20s;
        while (inbox_entries() != names && Clock::now() < until) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(inbox_entries(), names);
    }
    test::TempDir home_;
    HelperLauncher launcher_;
};

TEST_F(SendFile, ChunksArriveAndTheFileIsSaved) {
    std::string data(200000, 'x');
    // Steps of 7 run through all 256 byte values, for example i = 37 gives 259, stored as 3. Zero
    // bytes and line ends are thus included, and a pipe or file in text mode would change the
    // data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    run_io([&]() -> asio::awaitable<void> {
        // The viewer's header is read, not passed on: spacing and key order come from this side.
        auto r = co_await start_file_receipt(launcher_, bytes_of("{ \"size\": 200000, \"name\": \"a.bin\" }"));
        EXPECT_TRUE(r.has_value()) << (r ? "" : flatten(r.error()));
        if (!r) co_return;
        EXPECT_EQ(r->left, 200000u);
        // 200000 bytes make three chunks of 65536 and a last one of 3392, which substr shortens by
        // itself.
        for (std::size_t at = 0; at < data.size(); at += 65536) {
            auto chunk = bytes_of(std::string_view(data).substr(at, 65536));
            auto w = co_await write_file_chunk(*r, chunk);
            EXPECT_TRUE(w.has_value());
        }
        // The file is read right after this without polling, so a successful finish must mean that
        // it is already saved under its final name.
        auto f = co_await finish_file_receipt(*r);
        EXPECT_TRUE(f.has_value()) << (f ? "" : flatten(f.error()));
    });
    EXPECT_EQ(test::read_text_file(inbox("a.bin")).value_or(""), data);
    // Also shows that no temporary file is left beside the saved one.
    EXPECT_EQ(inbox_entries(), std::vector<std::string>{"a.bin"});
}

TEST_F(SendFile, EmptyFileFinishesAtOnce) {
    run_io([&]() -> asio::awaitable<void> {
        auto r = co_await start_file_receipt(launcher_, bytes_of(R"({"name":"empty.txt","size":0})"));
        // Nothing is left from the start, so finish follows directly; a chunk of zero bytes would
        // be refused.
        EXPECT_TRUE(r && r->left == 0);
        if (!r) co_return;
        auto f = co_await finish_file_receipt(*r);
        EXPECT_TRUE(f.has_value());
    });
    // The fallback text keeps a missing file from passing as an empty one.
    EXPECT_EQ(test::read_text_file(inbox("empty.txt")).value_or("<missing>"), "");
}

TEST_F(SendFile, RefusedHeadersAndChunks) {
    struct Case {
        std::string header;
        std::string error;
    };
    // The first two cases sit right at the limits: a header may have at most 2047 bytes, and the
    // size is one byte above the largest allowed.
    const Case cases[] = {
        {std::string(2048, ' '), "Condition failed: the header record is shorter than 2,048 bytes (2048 vs 2048)"},
        {R"({"name":"big","size":268435457})",
         "Condition failed: the size is at most 268,435,456 bytes (268435457 vs 268435456)"},
        {"not json", ""},  // the JSON error, whatever its words
    };
    run_io([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            auto r = co_await start_file_receipt(launcher_, bytes_of(c.header));
            EXPECT_FALSE(r.has_value()) << c.header.substr(0, 40);
            if (!r && !c.error.empty()) {
                EXPECT_EQ(r.error().message, c.error);
            }
        }
        // More bytes than announced: refused, nothing written; then finishing early is refused.
        auto r = co_await start_file_receipt(launcher_, bytes_of(R"({"name":"short.txt","size":3})"));
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        // Four bytes against three left. The refusal must not change the count: the two bytes
        // accepted afterwards bring it from 3 to 1.
        auto w = co_await write_file_chunk(*r, bytes_of("abcd"));
        EXPECT_FALSE(w.has_value());
        if (!w) {
            EXPECT_EQ(w.error().message,
                      "Condition failed: the chunk is not empty and not longer than what is left to send");
        }
        EXPECT_FALSE((co_await write_file_chunk(*r, std::span<const std::uint8_t>())).has_value());
        EXPECT_TRUE((co_await write_file_chunk(*r, bytes_of("ab"))).has_value());
        EXPECT_EQ(r->left, 1u);
        // Finishing with one byte left is refused, which keeps a cut-off file from being saved as
        // complete.
        auto f = co_await finish_file_receipt(*r);
        EXPECT_FALSE(f.has_value());
        if (!f) {
            EXPECT_EQ(f.error().message, "Condition failed: nothing is left to send (1 vs 0)");
        }
    });
    // The unfinished receipt was destroyed with the coroutine, so its receiver has to clean up,
    // and short.txt must not appear.
    expect_inbox_soon({});
}

TEST_F(SendFile, ExistingNameAndDroppedReceiptLeaveNothingNew) {
    test::make_dir(inbox());
    test::write_text_file(inbox("taken.txt"), "old");
    run_io([&]() -> asio::awaitable<void> {
        // The receiver refuses a name that is taken and ends without an answer, which this side
        // sees as the end of its output.
        auto taken = co_await start_file_receipt(launcher_, bytes_of(R"({"name":"taken.txt","size":1})"));
        EXPECT_FALSE(taken.has_value());
        if (!taken) {
            EXPECT_EQ(taken.error().message, "End of file");
        }
        auto r = co_await start_file_receipt(launcher_, bytes_of(R"({"name":"half.txt","size":10})"));
        EXPECT_TRUE(r.has_value());
        if (!r) co_return;
        EXPECT_TRUE((co_await write_file_chunk(*r, bytes_of("12345"))).has_value());
        // Dropped halfway: the receiver sees its input end and cleans up.
        FileReceipt dropped = std::move(*r);
    });
    // The old file is expected in the list, so this waits only for the partial half.txt to go.
    expect_inbox_soon({"taken.txt"});
    EXPECT_EQ(test::read_text_file(inbox("taken.txt")).value_or(""), "old");
}

TEST_F(SendFile, ReceiverWithFilesOffRefusesBeforeReady) {
    // Undoes the switch made in SetUp, so the receiver itself has to refuse and the start must
    // fail before any chunk is sent.
    ASSERT_EQ(test::run_host(home_.path(), {"files", "off"}).exit_code, 0);
    run_io([&]() -> asio::awaitable<void> {
        auto r = co_await start_file_receipt(launcher_, bytes_of(R"({"name":"no.txt","size":1})"));
        EXPECT_FALSE(r.has_value());
    });
    expect_inbox_soon({});
}

}  // namespace
}  // namespace tarnvex
