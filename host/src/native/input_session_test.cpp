// The session rules against a fake desktop: what reaches the desktop, what is answered, and
// what ends a session.
#include "host/src/native/input_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>

namespace tarnvex {
namespace {

using namespace std::chrono_literals;
using Key = Event::Key;
using Button = Event::Button;

// Used by the session thread and the test at once: the lock covers the recorded lists and the
// sharing flags, while the two switches a test flips during a session are atomic.
class FakeDesktop final : public InputDesktop {
public:
    bool inject(const Event& e) override {
        std::lock_guard lock(m);
        // Recorded even when the injection is set to fail, so a test sees the attempt.
        injected.push_back(e);
        return !fail_injection;
    }
    bool desktop_ready() override { return ready.load(); }
    bool input_allowed() override { return allowed.load(); }
    SharingFlags sharing_flags() override {
        std::lock_guard lock(m);
        return flags;
    }
    // A fixed number that a test can find again in `awaited_from`, showing that the value read
    // before the chord is the one handed on.
    std::uint32_t clipboard_sequence() override { return 7; }
    std::optional<std::string> await_copied_text(std::uint32_t before) override {
        std::lock_guard lock(m);
        awaited_from.push_back(before);
        return copied;
    }
    bool set_clipboard(std::string text) override {
        std::lock_guard lock(m);
        clipboard.push_back(std::move(text));
        return clipboard_writes;
    }
    // Returns what was injected since the last call and empties the list, so each check sees just
    // its own events.
    std::vector<Event> take() {
        std::lock_guard lock(m);
        return std::exchange(injected, {});
    }

    std::mutex m;
    std::vector<Event> injected;
    bool fail_injection = false;
    std::atomic<bool> ready{true};
    std::atomic<bool> allowed{true};
    SharingFlags flags;
    std::optional<std::string> copied;
    std::vector<std::uint32_t> awaited_from;
    std::vector<std::string> clipboard;
    bool clipboard_writes = true;
};

// The viewer's side of the connection: bytes in, reply lines out.
struct Wire {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> chunks;
    bool closed = false;
    std::deque<std::string> replies;

    // Blocks like a socket. Chunks still queued are delivered after close(), and then 0 marks the
    // end of the stream.
    Result<std::size_t> read(std::span<std::byte> out) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !chunks.empty() || closed; });
        if (chunks.empty()) return 0;
        std::string& c = chunks.front();
        // Gives out at most what fits; the rest of the chunk stays at the front for the next read.
        std::size_t n = std::min(c.size(), out.size());
        std::memcpy(out.data(), c.data(), n);
        c.erase(0, n);
        if (c.empty()) chunks.pop_front();
        return n;
    }
    void send(std::string text) {
        std::lock_guard lock(m);
        chunks.push_back(std::move(text));
        cv.notify_all();
    }
    void close() {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }
    Status write(std::string_view line) {
        std::lock_guard lock(m);
        replies.emplace_back(line);
        cv.notify_all();
        return {};
    }
    // The next reply line, or "" when none comes in time.
    std::string reply(std::chrono::milliseconds limit = 2s) {
        std::unique_lock lock(m);
        // An empty string is a clear sign of silence, since each real reply ends in "\n".
        if (!cv.wait_for(lock, limit, [&] { return !replies.empty(); })) return "";
        std::string r = std::move(replies.front());
        replies.pop_front();
        return r;
    }
};

// Runs the session on its own thread, with the test playing the viewer through Wire and the
// desktop through `desktop_`. A test that starts a second session must first end the earlier one
// and set `done_` back to false.
class InputSession : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds lease = 3s) {
        wire_ = std::make_shared<Wire>();
        // The lambda owns a share of the wire, because the detached reader thread may still be
        // reading after the session has returned.
        auto reader = std::make_shared<BufferedReader>([w = wire_](std::span<std::byte> out) { return w->read(out); },
                                                       8192);
        InputSessionOptions options;
        options.lease = lease;
        options.desktop = &desktop_;
        // Only a weak reference goes to the session, so resetting `video_` in a test acts as the
        // end of the video stream.
        std::weak_ptr<VideoToken> weak = video_;
        session_ = std::thread([this, reader, weak, options] {
            result_ = run_input_session(
                reader, [w = wire_](std::string_view line) { return w->write(line); }, weak, options);
            // `result_` is stored before `done_` is set; finish() reads it after joining the
            // thread.
            std::lock_guard lock(done_m_);
            done_ = true;
            done_cv_.notify_all();
        });
    }
    // Waits for the session's end; the wire is closed afterwards, as the agent shuts it down.
    Status finish(std::chrono::milliseconds limit = 3s) {
        {
            std::unique_lock lock(done_m_);
            bool ended = done_cv_.wait_for(lock, limit, [&] { return done_; });
            if (!ended) ADD_FAILURE() << "the session did not end";
        }
        // When the session has failed to end by itself, closing the wire also gives it a reason to
        // stop, so that the join can return.
        wire_->close();
        if (session_.joinable()) session_.join();
        return result_;
    }
    bool ended_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(done_m_);
        return done_cv_.wait_for(lock, limit, [&] { return done_; });
    }
    std::string send(std::string line) {
        wire_->send(line + "\n");
        return wire_->reply();
    }
    // Covers tests that leave the session running or stop at a failed ASSERT: destroying a
    // joinable std::thread would end the process.
    void TearDown() override {
        if (session_.joinable()) {
            wire_->close();
            session_.join();
        }
    }

    FakeDesktop desktop_;
    std::shared_ptr<VideoToken> video_ = std::make_shared<VideoToken>();
    std::shared_ptr<Wire> wire_;
    std::thread session_;
    Status result_;
    std::mutex done_m_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

const std::string kReady = "\"Ready\"\n";
const std::string kOk = "\"Ok\"\n";
const std::string kDenied = "\"Denied\"\n";

std::vector<Event> chord(std::uint8_t usage) {
    // Control goes down first and up last, with the key pressed and released in between.
    return {Key{0xE0, true}, Key{usage, true}, Key{usage, false}, Key{0xE0, false}};
}

TEST_F(InputSession, RepeatedAndUnbalancedKeysAreSkippedAndHeldInputIsReleasedAtTheEnd) {
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    // The second press of usage 4 finds the key already held and is skipped, yet the line is
    // answered with Ok.
    EXPECT_EQ(send(R"({"Events":[{"Key":{"usage":4,"down":true}},{"Key":{"usage":4,"down":true}}]})"), kOk);
    // Letting go of a key that is not held is skipped in the same way.
    EXPECT_EQ(send(R"({"Events":[{"Key":{"usage":5,"down":false}}]})"), kOk);
    EXPECT_EQ(send(R"({"Events":[]})"), kOk);
    EXPECT_EQ(send(R"({"Events":[{"Button":{"button":3,"down":true}},{"Absolute":{"x":1,"y":2}},)"
                   R"({"Relative":{"dx":-3,"dy":4}},{"Wheel":{"dx":1,"dy":-1}},{"Key":{"usage":225,"down":true}}]})"),
              kOk);
    // Eight events were sent and six arrive: the repeated press and the unmatched release are
    // missing.
    EXPECT_EQ(desktop_.take(), (std::vector<Event>{Key{4, true}, Button{3, true}, Event::Absolute{1, 2},
                                                   Event::Relative{-3, 4}, Event::Wheel{1, -1}, Key{225, true}}));
    // The viewer goes: keys in usage order, then buttons.
    wire_->close();
    EXPECT_TRUE(finish().has_value());
    EXPECT_EQ(desktop_.take(), (std::vector<Event>{Key{4, false}, Key{225, false}, Button{3, false}}));
}

TEST_F(InputSession, ReleaseEventLetsGoOfEverythingAndIsNotInjectedItself) {
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    // Release is accepted both as a bare string and as an object with null. The second one finds
    // nothing held and injects nothing.
    EXPECT_EQ(send(R"({"Events":[{"Key":{"usage":30,"down":true}},{"Button":{"button":0,"down":true}},"Release",)"
                   R"({"Release":null},{"Key":{"usage":30,"down":true}}]})"),
              kOk);
    // The last press of usage 30 gets through because the release cleared its mark; otherwise it
    // would be skipped as a repeat.
    EXPECT_EQ(desktop_.take(),
              (std::vector<Event>{Key{30, true}, Button{0, true}, Key{30, false}, Button{0, false}, Key{30, true}}));
}

TEST_F(InputSession, LeaseEndsASilentSessionQuietly) {
    start(300ms);
    EXPECT_EQ(wire_->reply(), kReady);
    EXPECT_EQ(send(R"({"Events":[{"Button":{"button":1,"down":true}}]})"), kOk);
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(ended_within(2s));
    // The lease may already be running when `began` is taken, so the bound is a little below the
    // 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_TRUE(finish().has_value());
    EXPECT_EQ(wire_->reply(100ms), "");
    EXPECT_EQ(desktop_.take(), (std::vector<Event>{Button{1, true}, Button{1, false}}));
}

TEST_F(InputSession, LinesThatEndTheSessionWithAnError) {
    std::string sixty_four = R"({"Events":[)";
    // Builds a list of exactly the permitted length; the comma is left out before the first entry.
    for (int i = 0; i < 64; ++i) sixty_four += std::string(i ? "," : "") + R"({"Relative":{"dx":1,"dy":0}})";
    std::string sixty_five = sixty_four + R"(,{"Relative":{"dx":1,"dy":0}}]})";
    sixty_four += "]}";
    struct Case {
        std::string line;
        std::string error;
        std::size_t injected_before_end;
    };
    for (const Case& c : std::vector<Case>{
             {sixty_five, "too many input events", 0},
             {R"({"Events":[{"Key":{"usage":4,"down":true}},{"Button":{"button":5,"down":true}},)"
              R"({"Key":{"usage":5,"down":true}}]})",
              "unknown button", 1},
             {R"({"Events":[{"Key":{"usage":4,"down":true,"x":1}}]})", "bad input record", 0},
             {R"("Events")", "bad input record", 0},
             {"not json", "bad input record", 0},
             {R"({"Copy":null,"Cut":null})", "bad input record", 0},
         }) {
        SCOPED_TRACE(c.line);
        desktop_.take();
        // Without this, finish() would take the end of the previous round's session for this
        // one's.
        done_ = false;
        start();
        EXPECT_EQ(wire_->reply(), kReady);
        // The full 64 events are accepted in each round, which places the limit between 64 and 65.
        EXPECT_EQ(send(sixty_four), kOk);
        EXPECT_EQ(desktop_.take().size(), 64u);
        wire_->send(c.line + "\n");
        auto r = finish();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(wire_->reply(100ms), "");
        // What was injected before the error stays; it is released at the end.
        auto events = desktop_.take();
        // Each press before the error is followed by its release. In the button case that makes
        // two events: usage 4 down and up, while usage 5 after the bad button is not reached.
        EXPECT_EQ(events.size(), 2 * c.injected_before_end);
    }
}

TEST_F(InputSession, FailedInjectionEndsTheSession) {
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    desktop_.fail_injection = true;
    wire_->send(R"({"Events":[{"Absolute":{"x":1,"y":1}},{"Absolute":{"x":2,"y":2}}]})" "\n");
    auto r = finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "desktop input unavailable");
    // The first move is recorded and fails, the second is not tried, and with nothing held the end
    // of the session adds no releases.
    EXPECT_EQ(desktop_.take().size(), 1u);
}

TEST_F(InputSession, ReadyCheckAtTheStartAndBeforeEveryReply) {
    // Not ready: no line at all.
    desktop_.allowed = false;
    start();
    auto r = finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "input unavailable");
    // Being refused at the start is visible to the viewer as the absence of "Ready".
    EXPECT_EQ(wire_->reply(100ms), "");

    // The video stream has ended before the session starts.
    desktop_.allowed = true;
    done_ = false;
    // Drops the last owner, so the weak reference taken in start() is expired from the beginning.
    video_.reset();
    start();
    r = finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "input unavailable");

    // Each condition failing while a key is held: the line is dropped, nothing is answered, the
    // key is released.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        video_ = std::make_shared<VideoToken>();
        desktop_.allowed = true;
        desktop_.ready = true;
        done_ = false;
        start();
        EXPECT_EQ(wire_->reply(), kReady);
        EXPECT_EQ(send(R"({"Events":[{"Key":{"usage":44,"down":true}}]})"), kOk);
        if (which == 0) video_.reset();
        if (which == 1) desktop_.allowed = false;
        if (which == 2) desktop_.ready = false;  // a second monitor, say
        // The Ok already received means the session is past the check that precedes a reply. This
        // line therefore meets the check after the wait and is dropped before it is parsed.
        wire_->send(R"({"Events":[{"Key":{"usage":45,"down":true}}]})" "\n");
        // Losing a condition during a session is a quiet end, unlike the refusal at the start.
        EXPECT_TRUE(finish().has_value());
        EXPECT_EQ(wire_->reply(100ms), "");
        EXPECT_EQ(desktop_.take(), (std::vector<Event>{Key{44, true}, Key{44, false}}));
    }
}

TEST_F(InputSession, ClipboardCommandsAreDeniedWhileTheirFlagIsOff) {
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    // With text ready to hand, a Denied can only come from the flag.
    desktop_.copied = "would be copied";
    EXPECT_EQ(send(R"("Copy")"), kDenied);
    EXPECT_EQ(send(R"({"Cut":null})"), kDenied);
    EXPECT_EQ(send(R"({"Paste":"hello"})"), kDenied);
    // The session goes on.
    EXPECT_EQ(send(R"({"Events":[]})"), kOk);
    // The flag is tested first: no chord, no wait for the clipboard and no write to it took place.
    EXPECT_TRUE(desktop_.take().empty());
    EXPECT_TRUE(desktop_.awaited_from.empty());
    EXPECT_TRUE(desktop_.clipboard.empty());
}

TEST_F(InputSession, CopyAndCutPressTheirChordAndAnswerTheText) {
    desktop_.flags.copy = true;
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    EXPECT_EQ(send(R"({"Events":[{"Key":{"usage":225,"down":true}}]})"), kOk);
    // Discards the press of Shift, so that the next check begins with its release.
    desktop_.take();
    desktop_.copied = "line\n\"two\"";
    // The line break and the quotes come back escaped, so the reply stays on one line.
    EXPECT_EQ(send(R"("Copy")"), "{\"Text\":\"line\\n\\\"two\\\"\"}\n");
    // Shift is let go before the chord.
    auto expected = chord(0x06);
    expected.insert(expected.begin(), Key{225, false});
    EXPECT_EQ(desktop_.take(), expected);
    EXPECT_EQ(desktop_.awaited_from, std::vector<std::uint32_t>{7});

    // Shift was let go before the copy and its mark cleared, so no release precedes this chord.
    EXPECT_EQ(send(R"("Cut")"), "{\"Text\":\"line\\n\\\"two\\\"\"}\n");
    EXPECT_EQ(desktop_.take(), chord(0x1B));

    // The clipboard did not change: Denied after the chord.
    desktop_.copied.reset();
    // A copy that yields no text is answered with Denied, and the session goes on.
    EXPECT_EQ(send(R"("Copy")"), kDenied);
    EXPECT_EQ(desktop_.take(), chord(0x06));
}

TEST_F(InputSession, CopiedTextIsDroppedWhenCopyingStopsBeingAllowed) {
    FakeDesktop& d = desktop_;
    d.flags.copy = true;
    d.copied = "text";
    std::weak_ptr<VideoToken> token = video_;
    // The case in which everything is allowed comes first; after it one condition at a time is
    // broken and restored, so each refusal has a single cause.
    EXPECT_EQ(copy_result_if_allowed(std::string("text"), token, d), "text");
    EXPECT_EQ(copy_result_if_allowed(std::nullopt, token, d), std::nullopt);
    d.flags.copy = false;
    EXPECT_EQ(copy_result_if_allowed(std::string("text"), token, d), std::nullopt);
    d.flags.copy = true;
    d.ready = false;
    EXPECT_EQ(copy_result_if_allowed(std::string("text"), token, d), std::nullopt);
    d.ready = true;
    // Comes last because `token` stays expired once the owner is gone.
    video_.reset();
    EXPECT_EQ(copy_result_if_allowed(std::string("text"), token, d), std::nullopt);
}

TEST_F(InputSession, PastePutsTheTextOnTheClipboardThenPressesCtrlV) {
    desktop_.flags.paste = true;
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    EXPECT_EQ(send(R"({"Paste":"Gr\u00fc\u00dfe"})"), kOk);
    // The JSON escapes arrive as UTF-8. The literal is split before "e" because a hex escape takes
    // in every hex digit that follows, and e is one.
    EXPECT_EQ(desktop_.clipboard, std::vector<std::string>{"Gr\xc3\xbc\xc3\x9f" "e"});
    EXPECT_EQ(desktop_.take(), chord(0x19));

    // Texts outside the text rule never reach the clipboard.
    desktop_.clipboard.clear();
    // An empty text, one with a zero character and one of 65529 bytes; the next valid length,
    // 65528, is accepted below.
    for (std::string text : {std::string(R"("")"), std::string(R"("a\u0000b")"),
                             "\"" + std::string(65529, 'x') + "\""}) {
        EXPECT_EQ(send("{\"Paste\":" + text + "}"), kDenied);
    }
    EXPECT_EQ(send("{\"Paste\":\"" + std::string(65528, 'x') + "\"}"), kOk);
    // The list was cleared before the refused texts, so the single entry is the accepted one.
    EXPECT_EQ(desktop_.clipboard.size(), 1u);
    desktop_.take();

    // A clipboard that cannot be written: Denied, no chord.
    desktop_.clipboard_writes = false;
    EXPECT_EQ(send(R"({"Paste":"x"})"), kDenied);
    // Pressing Ctrl+V after a failed write would paste whatever the clipboard held before.
    EXPECT_TRUE(desktop_.take().empty());
}

TEST_F(InputSession, LineLimit) {
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    // A line of exactly the limit, "\n" included, is read.
    std::string longest = R"({"Events":[]})" + std::string(kMaxInputLine - 14, ' ');
    // The JSON is 13 characters long and the padding 524274, which with the "\n" added by send()
    // makes 524288.
    EXPECT_EQ(send(longest), kOk);
    // One byte more: the reader stops and the session ends without a reply.
    wire_->send(std::string(kMaxInputLine, ' ') + "\n");
    // The session cannot tell an overlong line from the end of the stream, so it ends without an
    // error.
    EXPECT_TRUE(finish().has_value());
    EXPECT_EQ(wire_->reply(100ms), "");
}

TEST_F(InputSession, LineCutOffByTheEndOfTheStream) {
    start();
    EXPECT_EQ(wire_->reply(), kReady);
    // Complete JSON but no "\n": the reader cannot know that the line is whole, so the command is
    // not carried out.
    wire_->send(R"({"Events":[]})");
    wire_->close();
    EXPECT_TRUE(finish().has_value());
    EXPECT_EQ(wire_->reply(100ms), "");
}

TEST(InputChannel, SenderWaitsForTheSlotAndStopsWhenTheReceiverGoes) {
    LineChannel channel;
    EXPECT_TRUE(channel.send("one"));
    std::atomic<bool> second_sent{false};
    std::thread sender([&] {
        // Blocks until the test takes "one" out of the slot.
        second_sent = channel.send("two");
        EXPECT_FALSE(channel.send("three"));
    });
    // Gives the sender time to get past the full slot if it wrongly could.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second_sent.load());
    EXPECT_EQ(channel.receive(1s), "one");
    // "two" takes the freed slot; "three" waits behind it until the receiver goes.
    for (int i = 0; i < 200 && !second_sent.load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(second_sent.load());
    // Lets "three" start waiting in most runs. Should it come late, send() still sees the closed
    // receiver and returns false.
    std::this_thread::sleep_for(20ms);
    channel.close_receiver();
    sender.join();
    // close_receiver() emptied the slot, so "two" is gone as well. The sender was not closed, so
    // this waits out its 10 ms.
    EXPECT_EQ(channel.receive(10ms), std::nullopt);
}

}  // namespace
}  // namespace tarnvex
