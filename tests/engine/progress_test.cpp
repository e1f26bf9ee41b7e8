/*
 * Exercises the state a running job shares with the code that watches or steers it: pause and
 * cancel flags, byte counts, an error list and the open transfers. The gate tests let a second
 * thread change a flag while pause_gate blocks, then read the outcome: false for no wait, true for
 * a wait, an error for an ended job. The transfer tests rest on guard lifetimes, since an entry is
 * listed from register_transfer until its guard is destroyed. The last test writes from four
 * threads at once.
 */
#include "sync/progress.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTest, GateWithNoFlagsPassesAtOnce) {
  JobProgress progress;
  Result<bool> gate = pause_gate(progress);
  ASSERT_TRUE(gate);
  EXPECT_FALSE(*gate);
}

TEST(ProgressTest, GateWaitsWhilePausedAndReportsIt) {
  JobProgress progress;
  progress.paused = true;
  // Declared after progress, so the joining destructor runs first and the captured reference stays
  // valid.
  std::jthread resume([&] {
    std::this_thread::sleep_for(400ms);
    progress.paused = false;
  });
  Result<bool> gate = pause_gate(progress);
  ASSERT_TRUE(gate);
  EXPECT_TRUE(*gate);
  EXPECT_FALSE(progress.paused.load());
}

TEST(ProgressTest, CancelEndsAPauseAndSticks) {
  JobProgress progress;
  progress.paused = true;
  std::jthread cancel([&] {
    std::this_thread::sleep_for(300ms);
    progress.cancel = true;
  });
  Result<bool> gate = pause_gate(progress);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().display(), "cancelled");
  EXPECT_TRUE(progress.paused.load());  // the gate clears no flag
  // With the pause gone, only the cancel flag can fail the next call, so the first call did not
  // use it up.
  progress.paused = false;
  EXPECT_FALSE(pause_gate(progress));
}

TEST(ProgressTest, StopRequestEndsTheGate) {
  JobProgress progress;
  progress.paused = true;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // progress.cancel stays false here: the token alone has to end the wait.
  Result<bool> gate = pause_gate(progress, stop.get_token());
  ASSERT_FALSE(gate);
  EXPECT_TRUE(gate.error().is_cancelled());
}

TEST(ProgressTest, ReportedBytesNeverGoBack) {
  JobProgress progress(1000, 2);
  const std::pair<std::uint64_t, std::uint64_t> steps[] = {
      {300, 300},  // pieces arrive
      {120, 300},  // a dropped piece takes its bytes back; the report holds
      {280, 300},  // its retry brings them again: counted once
      {450, 450},
      {0, 450},    // a cancel drops every piece in hand
  };
  for (const auto& [raw, reported] : steps) {
    // The report is a high-water mark: after 300, a raw 280 still reads 300 and only 450 lifts it.
    progress.done_bytes = raw;
    EXPECT_EQ(progress.reported_done_bytes(), reported) << raw;
  }
}

TEST(ProgressTest, CurrentTransferIsTheLargestAndTheLaterOnTies) {
  auto progress = std::make_shared<JobProgress>(100, 3);
  EXPECT_FALSE(current_transfer(*progress));
  {
    TransferGuard a = register_transfer(progress, "a.grf", 500);
    TransferGuard b = register_transfer(progress, "b.dat", 500);
    TransferGuard c = register_transfer(progress, "c.dat", 100);
    EXPECT_EQ(current_transfer(*progress), (TransferReport{"b.dat", 0, 500}));
    b.hashed()->store(123);
    EXPECT_EQ(current_transfer(*progress), (TransferReport{"b.dat", 123, 500}));
    {
      // The move hands the entry to gone, whose end removes it. The emptied b must remove nothing
      // more when its own scope closes, so a and c stay listed.
      TransferGuard gone = std::move(b);
    }
    EXPECT_EQ(current_transfer(*progress), (TransferReport{"a.grf", 0, 500}));
    EXPECT_EQ(progress->active().size(), 2u);
  }
  EXPECT_FALSE(current_transfer(*progress));
}

TEST(ProgressTest, SameNameKeepsSeparateEntries) {
  auto progress = std::make_shared<JobProgress>();
  TransferGuard first = register_transfer(progress, "x", 10);
  // The optional lets this guard end before the first. Removal has to go by seq, as the name and
  // size are the same.
  std::optional<TransferGuard> second(register_transfer(progress, "x", 10));
  EXPECT_NE(first.seq(), second->seq());
  second.reset();
  ASSERT_EQ(progress->active().size(), 1u);
  EXPECT_EQ(progress->active()[0].seq, first.seq());
}

TEST(ProgressTest, ConcurrentCountsAndLists) {
  JobProgress progress;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&progress, w] {
        for (int i = 0; i < 1000; ++i) {
          progress.done_bytes.fetch_add(3);
          if (i % 100 == 0) progress.add_error(fmt::format("w{} e{}", w, i));
          progress.set_current(fmt::format("w{}", w));
        }
      });
    }
  }
  // The inner scope has joined the workers, so the totals are final: 4 x 1000 x 3 = 12,000 bytes,
  // and i = 0, 100 to 900 gives ten errors a worker. The current text is one whole two-character
  // name, whichever came last.
  EXPECT_EQ(progress.done_bytes.load(), 12'000u);
  EXPECT_EQ(progress.errors().size(), 40u);
  EXPECT_EQ(progress.current().size(), 2u);
}

}  // namespace
}  // namespace qx
