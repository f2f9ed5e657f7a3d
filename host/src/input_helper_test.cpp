// The input helper client against a stand-in child, and the viewer's input batches.
#include "host/src/input_helper.h"

#include <gtest/gtest.h>

#include <csignal>

#include "host/src/state_dir.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh io_context and hands back its result. io.run() returns
// only when no work is left, so the task has finished by the time out is read. The optional lets T
// be a type without a default constructor. The closure lives inside the task parameter for the
// whole run, so a coroutine lambda passed here may keep using its captures across suspensions.
template <class T>
T run_task(std::function<asio::awaitable<T>()> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto t = task();
            out.emplace(co_await std::move(t));
        },
        asio::detached);
    io.run();
    return std::move(*out);
}

// The span borrows the string's bytes, so the string must outlive its use. A temporary argument
// lasts until the end of the full expression, which is enough for a direct decode call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// (GCC 12 cannot build an array, such as a string literal, inside a co_await operand.)
InputCommand paste(const char* text) { return InputCommand::Paste{text}; }

// Builds a JSON array of n copies: an item x with n = 2 gives [x,x], and n = 0 gives []. With the
// nine-character "Release" item, 64 copies make 64 * 9 + 63 + 2 = 641 bytes and 65 make 651. Both
// are far below the byte limit, so only the event count decides those cases.
std::string repeated(const std::string& item, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
}

TEST(InputBatch, DecodingAndChecks) {
    struct Case {
        std::string data;
        std::optional<std::size_t> events;  // none: refused with `error`
        std::string error;
    };
    // The limits are tested from both sides: 2 and 8,192 bytes pass while 1 and 8,193 fail, 64
    // events pass while 65 fail, and button 4 passes while 5 fails. The last two rows show that
    // one bad event refuses the whole batch, and that a bad button is reported ahead of a relative
    // event after it.
    for (const Case& c : std::vector<Case>{
             {"[]", 0, ""},
             {"[", std::nullopt, "Condition failed: the batch is 2 to 8,192 bytes long"},
             {std::string(8193, ' '), std::nullopt, "Condition failed: the batch is 2 to 8,192 bytes long"},
             {"[]" + std::string(8190, ' '), 0, ""},
             {repeated("\"Release\"", 64), 64, ""},
             {repeated("\"Release\"", 65), std::nullopt, "Condition failed: the batch holds at most 64 events (65 vs 64)"},
             {R"([{"Button":{"button":4,"down":true}}])", 1, ""},
             {R"([{"Button":{"button":5,"down":true}},{"Relative":{"dx":1,"dy":1}}])", std::nullopt,
              "Condition failed: the button number is below 5 (5 vs 5)"},
             {R"([{"Key":{"usage":4,"down":true}},{"Relative":{"dx":1,"dy":1}}])", std::nullopt,
              "Relative input unavailable"},
         }) {
        // Some inputs are over 8,000 characters long, so the trace shows only the start.
        SCOPED_TRACE(c.data.substr(0, 60));
        auto r = decode_input_batch(bytes_of(c.data));
        if (c.events) {
            // ASSERT leaves the test on failure, so the size below is never read from an error
            // result.
            ASSERT_TRUE(r.has_value()) << flatten(r.error());
            EXPECT_EQ(r->size(), *c.events);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // Not a list of events: the reader's own error.
    EXPECT_FALSE(decode_input_batch(bytes_of(R"({"Events":[]})")).has_value());
}

// One framed batch sent over loopback TCP; the writer closes after its bytes.
Result<std::vector<Event>> read_framed(std::string wire) {
    return run_task<Result<std::vector<Event>>>([wire]() -> asio::awaitable<Result<std::vector<Event>>> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 lets the system pick a free port, which local_endpoint() then reports to the
        // writer.
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket writer(ex);
        // One coroutine can connect first and accept afterwards because the listening socket
        // queues the finished connection.
        co_await writer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto reader = co_await acceptor.async_accept(asio::use_awaitable);
        co_await asio::async_write(writer, asio::buffer(wire), asio::use_awaitable);
        // Closing puts an end of stream after the bytes, so a batch shorter than its announced
        // size gives an error instead of a wait without end.
        writer.close();
        auto read = read_input_batch(reader);
        co_return co_await std::move(read);
    });
}

TEST(InputBatch, FramedOnAStream) {
    // The explicit length 4 is needed because the literal begins with a zero byte, where a plain C
    // string would end. The prefix is two bytes, high byte first: 00 02 announces the two bytes of
    // [].
    auto ok = read_framed(std::string("\x00\x02[]", 4));
    ASSERT_TRUE(ok.has_value()) << flatten(ok.error());
    EXPECT_TRUE(ok->empty());
    // The size is refused before any data is read (there is none to read).
    for (std::string size : {std::string("\x00\x01", 2), std::string("\x20\x01", 2), std::string("\x00\x00", 2)}) {
        auto r = read_framed(size);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "Invalid event size");
    }
    // Five bytes are announced but two arrive before the writer closes.
    auto cut = read_framed(std::string("\x00\x05[]", 4));
    EXPECT_FALSE(cut.has_value());
    // 0x1e is 30, the exact length of the JSON text; it must change with that text.
    auto relative = read_framed(std::string("\x00\x1e", 2) + R"([{"Relative":{"dx":1,"dy":1}}])");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message, "Relative input unavailable");
}

// Gives each test its own LOCALAPPDATA directory with the input permission switched on, and puts
// the earlier value back afterwards.
class InputHelperClient : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef SIGPIPE
        // As the host sets it: writing to an ended helper is an error, not the end of the process.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        // The old value has to be read before the next line overwrites it.
        saved_ = get_env("LOCALAPPDATA");
        set_env("LOCALAPPDATA", home_.path());
        allow(true);
    }
    void TearDown() override { set_env("LOCALAPPDATA", saved_); }
    // A failed ASSERT in here leaves only this function; the calling test records the failure and
    // goes on.
    void allow(bool on) {
        auto dir = state_dir();
        ASSERT_TRUE(dir.has_value());
        ASSERT_TRUE(ensure_state_dir(*dir).has_value());
        ASSERT_TRUE(set_permission("input", on).has_value());
    }
    InputHelperOptions fake(std::vector<std::string> args, std::chrono::milliseconds lease = 2s) {
        InputHelperOptions o;
        SpawnOptions c;
        c.program = test::test_program_path("tx-fake-input-helper");
        c.args = std::move(args);
        o.command = c;
        o.lease = lease;
        o.max_reply = 64;
        return o;
    }
    // Reports only whether the start worked. The helper is a local of the coroutine, so it is
    // dropped as soon as the start has succeeded.
    Status start_only(InputHelperOptions o) {
        return run_task<Status>([o]() -> asio::awaitable<Status> {
            auto start = start_input_helper(o);
            auto h = co_await std::move(start);
            if (!h) co_return std::unexpected(h.error());
            co_return Status{};
        });
    }

    // Destroyed after TearDown has run, so the environment stops pointing at this directory before
    // the object goes.
    test::TempDir home_;
    std::optional<std::string> saved_;
};

TEST_F(InputHelperClient, StartFailures) {
    struct Case {
        std::string mode;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"nothing", "Incomplete desktop control reply"},
             {"garbage", "Invalid desktop control reply"},
             {"ok-first", "Condition failed: the first reply is Ready (Ok vs Ready)"},
             {"late", std::string(kTimeoutText)},
         }) {
        SCOPED_TRACE(c.mode);
        auto r = start_only(fake({c.mode}, 300ms));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
    }
    // The path lies in the test's own directory, where nothing by that name was created. Only the
    // failure is checked, not its text.
    InputHelperOptions missing;
    missing.command = SpawnOptions{};
    missing.command->program = home_.file("no-such-program");
    EXPECT_FALSE(start_only(missing).has_value());
}

TEST_F(InputHelperClient, InputDisabledStartsNothing) {
    allow(false);
    std::string marker = home_.file("started");
    auto r = start_only(fake({"ready", marker}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Input disabled");
    EXPECT_FALSE(test::path_exists(marker));
    // The second half is the control: the same arguments do create the marker once input is
    // allowed, so its absence above means that the child was not run.
    allow(true);
    EXPECT_TRUE(start_only(fake({"ready", marker})).has_value());
    EXPECT_TRUE(test::path_exists(marker));
}

// Every command in turn, answered or failed, as text.
asio::awaitable<std::vector<std::string>> ask_all(InputHelper& helper, std::vector<InputCommand> commands,
                                                  std::chrono::milliseconds limit = kHelperExchangeLimit) {
    std::vector<std::string> seen;
    // Each exchange is awaited before the next begins, so the texts line up with the commands by
    // position. A failure is recorded and the loop goes on, which lets a test see what a later
    // command meets on the same helper.
    for (InputCommand& c : commands) {
        auto op = forward_input_event(helper, std::move(c), limit);
        Result<Reply> r = co_await std::move(op);
        seen.push_back(r ? reply_debug_text(*r) : "error: " + r.error().message);
    }
    co_return seen;
}

TEST_F(InputHelperClient, ExchangesAndTheirFailures) {
    auto o = fake({"ready"});
    auto outcome = run_task<std::vector<std::string>>([o]() -> asio::awaitable<std::vector<std::string>> {
        auto start = start_input_helper(o);
        auto helper = co_await std::move(start);
        if (!helper) co_return std::vector<std::string>{"start: " + flatten(helper.error())};
        // The answers are compared by position. The two commands with unusable replies come last,
        // after the four that are answered properly.
        std::vector<InputCommand> commands = {InputCommand::Events{{Event::Key{4, true}}}, InputCommand::Copy{},
                                              paste("deny"), paste("text"), paste("bad"), paste("long")};
        auto asked = ask_all(*helper, std::move(commands));
        co_return co_await std::move(asked);
    });
    EXPECT_EQ(outcome, (std::vector<std::string>{"Ok", "Ok", "Denied", "Text(\"from the desktop\")",
                                                 "error: Invalid desktop control reply",
                                                 "error: Incomplete desktop control reply"}));
}

TEST_F(InputHelperClient, SlowAnswerAndEndedHelper) {
    auto o = fake({"ready"});
    // Taken before the first start, so the limit at the end covers both helpers and the 300ms
    // wait.
    auto began = std::chrono::steady_clock::now();
    auto outcome = run_task<std::vector<std::string>>([o]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        {
            auto start = start_input_helper(o);
            auto helper = co_await std::move(start);
            if (!helper) co_return std::vector<std::string>{"start: " + flatten(helper.error())};
            // The helper goes out of scope at the end of this block, so its cleanup is over before
            // the second one starts and counts in the measured time.
            auto asked = ask_all(*helper, {paste("slow")}, 300ms);
            seen = co_await std::move(asked);
        }
        auto start = start_input_helper(o);
        auto helper = co_await std::move(start);
        if (!helper) co_return std::vector<std::string>{"start: " + flatten(helper.error())};
        // The first command makes the child end without a full reply; the second is then sent to a
        // helper that is gone.
        auto asked = ask_all(*helper, {paste("quit"), InputCommand::Copy{}});
        auto more = co_await std::move(asked);
        seen.insert(seen.end(), more.begin(), more.end());
        co_return seen;
    });
    // One text comes from the slow helper and two from the ended one. A failed start returns a
    // single text, so this check also guards the indexing below.
    ASSERT_EQ(outcome.size(), 3u);
    EXPECT_EQ(outcome[0], "error: " + std::string(kTimeoutText));
    EXPECT_EQ(outcome[1], "error: Incomplete desktop control reply");
    // Writing to a helper that has ended fails one way or the other.
    EXPECT_TRUE(outcome[2].starts_with("error: ")) << outcome[2];
    // The helper that did not answer was killed when dropped, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms);
}

}  // namespace
}  // namespace tarnvex
