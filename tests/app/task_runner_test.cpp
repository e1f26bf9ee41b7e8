/*
 * Checks that a TaskRunner waits for nested tasks, stops waiting ones when destroyed and survives
 * tasks that throw.
 */
#include "core/task_runner.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(TaskRunnerTest, WaitIdleCoversTasksSpawnedByTasks) {
  TaskRunner runner;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(runner.spawn([&](std::stop_token) {
      ++ran;
      // Spawned before the outer task ends, so the runner is not idle in between: 20 tasks and 20
      // children make 40.
      ASSERT_TRUE(runner.spawn([&](std::stop_token) { ++ran; }));
    }));
  }
  runner.wait_idle();
  EXPECT_EQ(ran, 40);
  EXPECT_EQ(runner.running(), 0u);
}

TEST(TaskRunnerTest, DestructionStopsWaitingTasks) {
  std::atomic<bool> stopped{false};
  {
    TaskRunner runner;
    ASSERT_TRUE(runner.spawn([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true, so only a stop request ends this wait.
      cv.wait(lock, stop, [] { return false; });
      stopped = stop.stop_requested();
    }));
  }
  EXPECT_TRUE(stopped);
}

TEST(TaskRunnerTest, AThrowingTaskEndsAlone) {
  TaskRunner runner;
  ASSERT_TRUE(runner.spawn([](std::stop_token) { throw std::runtime_error("boom"); }));
  // Not a std::exception, so catching only that type would miss it.
  ASSERT_TRUE(runner.spawn([](std::stop_token) { throw 42; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.spawn([&](std::stop_token) { ran = true; }));
  runner.wait_idle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(runner.running(), 0u);
}

}  // namespace
}  // namespace qx
