/*
 * Runs the desktop check and whole invitations on loopback, with a small shell script in place of
 * the desktop program. The script's answer decides whether an invitation gets as far as an offer.
 * The hooks store what they are handed in fixture members, which the tests read after run() has
 * returned and its io_context is gone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "host/src/nearby_host.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// A stand-in for `tarnvex-host --desktop-status` that reads the question and prints `answer`.
std::string stand_in(const test::TempDir& dir, const std::string& body) {
    // The name is fixed, so a second call with the same directory replaces the script written by
    // the first.
    std::string path = dir.file("status.sh");
    // The script exits with 2 for a different first argument and reads one line into q before the
    // body runs, so a body can test the question itself.
    test::write_text_file(path, "#!/bin/sh\n[ \"$1\" = --desktop-status ] || exit 2\nread q\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
}

Status check_with(const std::string& program, std::chrono::milliseconds limit) {
    asio::io_context io;
    std::optional<Status> out;
    asio::co_spawn(io, check_desktop(program, limit), [&](std::exception_ptr, Status r) { out.emplace(std::move(r)); });
    io.run();
    return out ? std::move(*out) : Status(fail("no result"));
}

TEST(DesktopCheck, OnlyTheReadyLineWithItsNewline) {
    test::TempDir dir;
    // The answer counts once the first line is complete: 'windows-ready' with no newline fails,
    // and so does one with a carriage return before the newline, while text after the newline is
    // ignored. The first case also checks that the question sent was 'check'.
    struct Case {
        const char* body;
        bool ready;
    } cases[] = {
        {"[ \"$q\" = check ] && printf 'windows-ready\\n'", true},
        {"printf 'windows-ready'", false},
        {"printf 'windows-waiting\\n'", false},
        {"printf 'windows-ready\\r\\n'", false},
        {"printf 'windows-ready\\nmore\\n'", true},
        {"exit 0", false},
    };
    for (const auto& c : cases) {
        Status r = check_with(stand_in(dir, c.body), 4s);
        if (c.ready) {
            EXPECT_TRUE(r) << c.body << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().message, kDesktopNotReady) << c.body;
        }
    }
}

// The script sleeps 3 s against a limit of 300 ms, so returning within 2 s shows that the check
// does not wait for the child to finish. A program that cannot be started must give an error other
// than kDesktopNotReady.
TEST(DesktopCheck, SilentChildTimesOutAndMissingProgramFails) {
    test::TempDir dir;
    auto start = std::chrono::steady_clock::now();
    Status r = check_with(stand_in(dir, "sleep 3"), 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout(r.error())) << r.error().message;

    Status missing = check_with(dir.file("no-such-program"), 1s);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message, kDesktopNotReady);
}

// An invitation run on loopback with a ready desktop stand-in and a session step that only notes
// what it was given.
class LoopbackInvitation : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = stand_in(tmp_, "printf 'windows-ready\\n'");
        options_.desktop_program = program_;
        // Port 0 lets the system pick a free port, so runs do not collide.
        options_.port = 0;
        options_.mdns.port = 0;
        hooks_.offer = [this](const InvitationOffer& o) -> asio::awaitable<Status> {
            offers_.push_back({o.instance, o.port, o.code ? o.code->str() : std::string("-"),
                               std::chrono::steady_clock::now()});
            co_return Status{};
        };
        hooks_.relay_status = [](const std::string&) -> asio::awaitable<Status> { co_return Status{}; };
        hooks_.session = [this](MetViewer&) -> asio::awaitable<Status> {
            ++sessions_;
            co_return Status{};
        };
    }
    // Races the invitation against a timer. The || operator cancels the loser, so index 0 means
    // that the invitation ended by itself and its status is returned, while index 1 becomes "still
    // running". state_ is copied while the guard is alive.
    Status run(const InvitationKind& kind, std::chrono::milliseconds stop_after) {
        auto guard = open_session(tmp_.path(), is_preapproved(kind));
        EXPECT_TRUE(guard);
        if (!guard) return fail("no guard");
        asio::io_context io;
        std::optional<Status> out;
        auto task = [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer limit(co_await asio::this_coro::executor, stop_after);
            auto r = co_await (run_invitation(kind, *guard, false, hooks_, options_) ||
                               limit.async_wait(asio::use_awaitable));
            if (r.index() == 0) out.emplace(std::move(std::get<0>(r)));
            else out.emplace(fail("still running"));
        };
        asio::co_spawn(io, task(), asio::detached);
        io.run();
        state_ = guard->session().state;
        return out ? std::move(*out) : Status(fail("no result"));
    }
    struct Offer {
        std::string instance;
        std::uint16_t port;
        std::string code;
        std::chrono::steady_clock::time_point at;
    };
    test::TempDir tmp_;
    std::string program_;
    NearbyHostOptions options_;
    InvitationHooks hooks_;
    std::vector<Offer> offers_;
    int sessions_ = 0;
    std::string state_;
    LanAddress loopback_{std::nullopt, Ipv4{{127, 0, 0, 1}}, Ipv4{{255, 0, 0, 0}}, 8};
};

// Codes live 100 ms and the run lasts 1050 ms, which leaves room for about ten offers; asking for
// five tolerates a slow machine. The instance name stays the same while the code changes, and a
// gap under 100 ms would mean that a code was replaced early.
TEST_F(LoopbackInvitation, CodesRotateAtTheirDeadlineAndNeverRepeat) {
    options_.code_lifetime = 100ms;
    Status r = run(ListenInvitation{loopback_, false, std::nullopt}, 1050ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "still running");
    ASSERT_GE(offers_.size(), 5u);
    for (std::size_t i = 0; i < offers_.size(); ++i) {
        EXPECT_EQ(offers_[i].instance.substr(0, 4), "Win-");
        EXPECT_EQ(offers_[i].instance, offers_[0].instance);
        EXPECT_NE(offers_[i].port, 0);
        EXPECT_EQ(offers_[i].code.size(), 8u);
        if (i > 0) {
            EXPECT_NE(offers_[i].code, offers_[i - 1].code);
            EXPECT_GE(offers_[i].at - offers_[i - 1].at, 100ms);
        }
    }
    EXPECT_EQ(state_, "Waiting for viewer");
    EXPECT_EQ(sessions_, 0);
}

TEST_F(LoopbackInvitation, DesktopNotReadyOpensNoListener) {
    options_.desktop_program = stand_in(tmp_, "printf 'windows-waiting\\n'");
    Status r = run(ListenInvitation{loopback_, false, std::nullopt}, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kDesktopNotReady);
    EXPECT_TRUE(offers_.empty());
    EXPECT_EQ(state_, "Invitation open");
}

// The third field makes the invitation preapproved, hence the different starting state, but the
// viewer is not a remembered one, so it is refused before an offer.
TEST_F(LoopbackInvitation, AllowNeedsARememberedViewer) {
    Status r = run(ListenInvitation{loopback_, false, true}, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kNeedsRememberedViewer);
    EXPECT_TRUE(offers_.empty());
    EXPECT_EQ(state_, "Preapproved invitation");
}

TEST_F(LoopbackInvitation, TakenPortEndsBeforeAnyOffer) {
    // The holder keeps its port bound for the whole test. Its io_context is not run, since binding
    // alone makes the port unavailable.
    asio::io_context io;
    auto holder = bind_nearby_listener(io.get_executor(), loopback_.address, 0);
    ASSERT_TRUE(holder);
    options_.port = holder->local_endpoint().port();
    Status r = run(ListenInvitation{loopback_, false, std::nullopt}, 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cannot listen on 127.0.0.1:" + std::to_string(*options_.port) +
                                     ". Check the address or choose a free Helper port.");
    EXPECT_TRUE(offers_.empty());
}

}  // namespace
}  // namespace tarnvex
