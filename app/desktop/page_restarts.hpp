// When the page's web process ends, the shell loads the page again, unless
// the process has ended so often of late that another load would only end
// the same way. Pure; apart from GTK so that it can be checked alone. Not
// thread-safe: the shell uses it on the main thread only.
#pragma once

#include <chrono>
#include <deque>

namespace qx::desktop {

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;

  // Three ends within a minute make a crash loop.
  static constexpr int kLoopCount = 3;
  static constexpr std::chrono::seconds kLoopWindow{60};

  // Records an end of the web process at `now`; true when the page should be
  // loaded again, false when this end completes a crash loop.
  bool should_reload(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // ends within the window, oldest first
};

}  // namespace qx::desktop
