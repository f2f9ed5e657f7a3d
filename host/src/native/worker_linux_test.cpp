#include "host/src/native/worker.h"

#include <gtest/gtest.h>

namespace tarnvex {
namespace {

using namespace std::chrono_literals;

TEST(Worker, AnswerInTime) { EXPECT_EQ(answer_within<int>(1s, [] { return 7; }), 7); }

// A worker stuck in the operating system cannot be cancelled: the process ends instead.
TEST(WorkerDeathTest, NoAnswerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(answer_within<int>(50ms,
                                   [] {
                                       std::this_thread::sleep_for(2s);
                                       return 1;
                                   }),
                ::testing::ExitedWithCode(1), "no answer");
    EXPECT_EXIT(answer_within<int>(1s, []() -> int { throw 1; }), ::testing::ExitedWithCode(1), "no answer");
}

}  // namespace
}  // namespace tarnvex
