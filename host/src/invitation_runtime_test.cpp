/*
 * Drives the invitation runtime as its window would, with small coroutines in place of a real
 * session. The sessions send events from the worker thread while the test thread polls for updates
 * and answers questions. Results written by a session are read only after close_window() has
 * joined the worker, which makes the plain captured variables usable without a lock. The remaining
 * tests call answer_question and check_connect directly.
 */
#include "host/src/invitation_runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

// Ticks until an update comes (the window's timer, faster).
InvitationUpdate next_update(InvitationRuntime& runtime) {
    // 500 tries with 10ms pauses give up after about five seconds, so a missing update fails the
    // test instead of hanging it.
    for (int i = 0; i < 500; ++i) {
        if (auto u = runtime.tick()) return std::move(*u);
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no update";
    return {};
}

TEST(InvitationRuntime, EventsInOrderThenTheClosedView) {
    // The outer optional tells whether the wait finished, the inner one whether an answer came. It
    // is declared before the runtime and so outlives the worker that writes to it.
    std::optional<std::optional<Access>> answered;
    InvitationRuntime runtime(false);
    runtime.start([&](std::shared_ptr<NearbyEventChannel> events) -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        nearby_event::Invitation inv{"Win-0A1B2C3D", asio::ip::make_address_v4("192.168.1.5"), 50123,
                                     std::string("12345678")};
        if (auto sent = co_await send_nearby_event(*events, inv); !sent) co_return sent;
        // The two halves of one question: reply travels with the event, and answer stays here to
        // be waited on.
        auto [reply, answer] = make_access_question(ex);
        nearby_event::Question q{std::move(reply), asio::ip::make_address_v4("192.168.1.9"),
                                 Access{false, false, false, false, true}};
        if (auto sent = co_await send_nearby_event(*events, std::move(q)); !sent) co_return sent;
        // The session stops here until the test thread has answered, so Connected cannot be queued
        // before that.
        answered = co_await answer.wait();
        if (auto sent = co_await send_nearby_event(*events, nearby_event::Connected{Access{}, asio::ip::make_address_v4(
                                                                                         "192.168.1.9")}); !sent) co_return sent;
        // The session runs on a while; its end shows the closed view in place of what is queued.
        asio::steady_timer running(ex, 500ms);
        // 500ms is about fifty polling pauses, time enough to take the Connected event before the
        // session's end would hide it.
        co_await running.async_wait(use_nothrow);
        co_return Status{};
    });
    auto first = next_update(runtime);
    EXPECT_EQ(first.lines.code, "Pairing code    1234   5678");
    auto second = next_update(runtime);
    EXPECT_EQ(second.lines.code, "Awaiting approval");
    ASSERT_TRUE(second.question);
    // Agreeing to everything grants exactly what was requested, so the session gets back the same
    // flags, with only the last one set.
    answer_question(std::move(*second.question), [](std::string_view) { return true; });
    auto third = next_update(runtime);
    EXPECT_EQ(third.lines.status, "Sharing this desktop with 192.168.1.9");
    // Comes from the default Access in the Connected event, not from the answer given above.
    EXPECT_EQ(third.lines.code, "View only");
    auto last = next_update(runtime);
    EXPECT_TRUE(last.closed);
    EXPECT_EQ(last.lines.status, "Nearby session ended.");
    // The closed view stays.
    EXPECT_TRUE(runtime.tick()->closed);
    runtime.close_window();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, (Access{false, false, false, false, true}));
}

TEST(InvitationRuntime, DeclinedQuestionSendsNoAnswer) {
    std::optional<std::optional<Access>> answered;
    InvitationRuntime runtime(false);
    runtime.start([&](std::shared_ptr<NearbyEventChannel> events) -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto [reply, answer] = make_access_question(ex);
        nearby_event::Question q{std::move(reply), asio::ip::make_address_v4("10.0.0.2"), Access{true}};
        if (auto sent = co_await send_nearby_event(*events, std::move(q)); !sent) co_return sent;
        // answer_question owns the question, so the unanswered reply is destroyed when it returns.
        // That ends this wait with an empty inner optional.
        answered = co_await answer.wait();
        co_return std::unexpected(make_error("Viewer request declined"));
    });
    auto q = next_update(runtime);
    ASSERT_TRUE(q.question) << q.lines.status.value_or("-") << q.lines.code.value_or("-") << q.closed;
    // The refusal itself sends nothing; the session notices the dropped reply and ends with its
    // own error, whose text becomes the closed view.
    answer_question(std::move(*q.question), [](std::string_view) { return false; });
    auto last = next_update(runtime);
    EXPECT_EQ(last.lines.status, "Viewer request declined");
    runtime.close_window();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered);
}

TEST(InvitationRuntime, ClosingTheWindowCancelsTheSession) {
    InvitationRuntime runtime(true);
    runtime.start([](std::shared_ptr<NearbyEventChannel>) -> asio::awaitable<Status> {
        // An hour is far beyond the five seconds allowed below, so only cancellation can end this
        // session in time.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(use_nothrow);
        co_return Status{};
    });
    auto start = std::chrono::steady_clock::now();
    // This may run before the worker has started the session; the buffered signal still reaches
    // it.
    runtime.close_window();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The text names the closed window even though the cancelled session returns a success status.
    EXPECT_EQ(runtime.tick()->lines.status, "Window closed");
}

TEST(InvitationRuntime, AbandonedQuestionAsksNothing) {
    asio::io_context io;
    // The next line moves answer into a short block and destroys it there, leaving a reply that
    // nobody waits for.
    auto [reply, answer] = make_access_question(io.get_executor());
    { auto gone = std::move(answer); }
    int asked = 0;
    answer_question(nearby_event::Question{std::move(reply), asio::ip::make_address_v4("10.0.0.2"), Access{}},
                    [&](std::string_view) { return ++asked, true; });
    EXPECT_EQ(asked, 0);
}

TEST(ConnectCheck, DirectAndRelayRoads) {
    auto bad = check_connect(std::nullopt, "", "12345678");
    EXPECT_FALSE(bad);
    auto good = check_connect(std::nullopt, "192.168.1.20:7000", "12345678");
    ASSERT_TRUE(good) << flatten(good.error());
    auto* viewer = std::get_if<WaitingViewer>(&*good);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->port, 7000);
    Profile viewer_profile;
    viewer_profile.role = Role::Viewer;
    // The same code passed on the direct road above, but with this profile it is refused.
    EXPECT_FALSE(check_connect(viewer_profile, "ignored", "12345678"));
}

}  // namespace
}  // namespace tarnvex
