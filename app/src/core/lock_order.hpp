// The order in which the locks of the managed state may be taken, and the
// per-thread record that checks it in builds with QX_LOCK_ORDER_CHECK.
//
// The rule: a thread holds at most one of these locks at a time, except that
// the settings lock may be taken while the registry lock is held (the
// registry seeding at start-up). Anything else could deadlock against that
// one nesting or against a job, so a checking build stops at the first breach.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

enum class LockRank : std::uint8_t { Registry, Settings, Jobs, ExcludedHosts, Phases };

std::string_view lock_name(LockRank rank);

// True when `inner` may be taken while `outer` is held.
constexpr bool may_nest(LockRank outer, LockRank inner) {
  return outer == LockRank::Registry && inner == LockRank::Settings;
}

// The locks one thread holds, innermost last. A plain value: the check keeps
// one per thread; tests build their own.
class HeldLocks {
 public:
  // Empty when `rank` may be taken now; otherwise the text of the breach.
  std::string check_take(LockRank rank) const;
  void taken(LockRank rank) { held_.push_back(rank); }
  // Forgets the innermost hold of `rank` (locks may be released out of order).
  void released(LockRank rank);
  bool empty() const { return held_.empty(); }

 private:
  std::vector<LockRank> held_;
};

namespace lock_order {
// The calling thread's record. Checked and updated by Guarded<T> only when
// QX_LOCK_ORDER_CHECK is defined; a breach prints its text and aborts.
void before_take(LockRank rank);
void after_release(LockRank rank);
}  // namespace lock_order

}  // namespace qx
