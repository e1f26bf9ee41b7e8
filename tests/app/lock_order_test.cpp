/*
 * Checks the rule for nesting locks, first on HeldLocks alone, then on the real locks of AppSt.
 * HeldLocks tracks the ranks reported through taken and released, and check_take answers with an
 * empty string when a lock may be taken now, or with the breach text. The death test nests real
 * guards and expects the process to stop with that kind of text.
 */
#include "core/lock_order.hpp"

#include <gtest/gtest.h>

#include "core/managed_state.hpp"

namespace qx {
namespace {

TEST(LockOrderTest, OnlyRegistryThenSettingsMayNest) {
  const LockRank all[] = {LockRank::Registry, LockRank::Settings, LockRank::Jobs, LockRank::ExcludedHosts,
                          LockRank::Phases};
  for (LockRank outer : all) {
    for (LockRank inner : all) {
      HeldLocks held;
      EXPECT_EQ(held.check_take(inner), "");
      held.taken(outer);
      // Of the 25 pairs just one passes; taking the same rank twice, such as Jobs then Jobs,
      // counts as a breach too.
      bool allowed = outer == LockRank::Registry && inner == LockRank::Settings;
      EXPECT_EQ(held.check_take(inner).empty(), allowed) << lock_name(outer) << " then " << lock_name(inner);
    }
  }
}

TEST(LockOrderTest, BreachTextNamesBothLocksAndReleaseForgets) {
  HeldLocks held;
  held.taken(LockRank::Settings);
  EXPECT_EQ(held.check_take(LockRank::Registry),
            "lock order violated: the registry lock is taken while the settings lock is held");
  held.released(LockRank::Settings);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(held.check_take(LockRank::Registry), "");
  held.taken(LockRank::Registry);
  held.taken(LockRank::Settings);
  EXPECT_NE(held.check_take(LockRank::Jobs), "") << "a third lock never nests";
  held.released(LockRank::Registry);  // out of order
  held.released(LockRank::Settings);
  EXPECT_TRUE(held.empty());
}

// Compiled in every build, so a build without the check reports it skipped
// rather than dropping it silently.
TEST(LockOrderDeathTest, CheckingBuildStopsAtAWrongNesting) {
#ifndef QX_LOCK_ORDER_CHECK
  // GTEST_SKIP returns from the test, so the code below is still compiled but doesn't run.
  GTEST_SKIP() << "built without QX_LOCK_ORDER_CHECK";
#endif
  AppSt state(Cfg{}, Registry{});
  {
    auto registry = state.registry.lock();
    auto cfg = state.settings.lock();  // the permitted nesting
  }
  // The nesting runs in a child process, so its locks and its death leave the parent's state as it
  // was for the next check.
  EXPECT_DEATH(
      {
        auto cfg = state.settings.lock();
        auto registry = state.registry.lock();
      },
      "the registry lock is taken while the settings lock is held");
  EXPECT_DEATH(
      {
        auto jobs = state.jobs.lock();
        auto hosts = state.excluded_hosts.lock();
      },
      "lock order violated");
}

}  // namespace
}  // namespace qx
