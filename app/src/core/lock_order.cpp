/*
 * Keeps a list of held lock ranks per thread and compares each new lock with it. Guarded calls
 * before_take ahead of blocking on the mutex, so a breach aborts with a message instead of
 * hanging.
 */
#include "core/lock_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qx {

std::string_view lock_name(LockRank rank) {
  switch (rank) {
    case LockRank::Registry: return "registry";
    case LockRank::Settings: return "settings";
    case LockRank::Jobs: return "job";
    case LockRank::ExcludedHosts: return "excluded-hosts";
    case LockRank::Phases: return "phase";
  }
  return "unknown";
}

std::string HeldLocks::check_take(LockRank rank) const {
  // Every held lock must permit the new one. Taking the same rank twice is also a breach, since
  // may_nest accepts only settings under registry.
  for (LockRank held : held_) {
    if (!may_nest(held, rank)) {
      return fmt::format("lock order violated: the {} lock is taken while the {} lock is held",
                         lock_name(rank), lock_name(held));
    }
  }
  return {};
}

void HeldLocks::released(LockRank rank) {
  auto it = std::find(held_.rbegin(), held_.rend(), rank);
  // A reverse iterator's base() lies one element further on, hence the std::next. With registry
  // and settings held, releasing registry erases index 0 and leaves settings.
  if (it != held_.rend()) held_.erase(std::next(it).base());
}

namespace lock_order {
namespace {
thread_local HeldLocks t_held;
}  // namespace

void before_take(LockRank rank) {
  std::string breach = t_held.check_take(rank);
  if (!breach.empty()) {
    std::fprintf(stderr, "%s\n", breach.c_str());
    std::abort();
  }
  t_held.taken(rank);
}

void after_release(LockRank rank) { t_held.released(rank); }

}  // namespace lock_order
}  // namespace qx
