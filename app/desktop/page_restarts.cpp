/*
 * Slides a window over recorded ends: after 0 and 20 seconds, one at 59 returns false, one at 60
 * true.
 */
#include "page_restarts.hpp"

namespace qx::desktop {

bool PageRestarts::should_reload(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kLoopWindow) recent_.pop_front();
  recent_.push_back(now);
  return static_cast<int>(recent_.size()) < kLoopCount;
}

}  // namespace qx::desktop
