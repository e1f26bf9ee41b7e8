#include "base/threads.hpp"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(ThreadsTest, SleepTellsWhetherItRanItsCourseOrWasStopped) {
  std::stop_source never;
  EXPECT_TRUE(sleep_unless_stopped(never.get_token(), 1ms));
  EXPECT_TRUE(sleep_unless_stopped(std::stop_token{}, 1ms)) << "a token without a source never stops";

  std::stop_source stopped;
  stopped.request_stop();
  // A stop already requested ends the sleep at once (the hour is never waited).
  EXPECT_FALSE(sleep_unless_stopped(stopped.get_token(), 1h));
}

TEST(ThreadsTest, StopRequestWakesASleepingThread) {
  std::jthread sleeper([](std::stop_token stop) {
    // Only the stop request can end this sleep within the test's run.
    EXPECT_FALSE(sleep_unless_stopped(stop, 1h));
  });
  sleeper.request_stop();
  sleeper.join();
}

}  // namespace
}  // namespace qx
