#include "base/threads.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace qx {

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds: the wait ends on the time-out or a stop request.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

tl::expected<std::jthread, std::string> start_system_thread(std::function<void(std::stop_token)> work) {
  try {
    return std::jthread(std::move(work));
  } catch (const std::system_error& error) {
    return tl::unexpected<std::string>(error.what());
  }
}

}  // namespace qx
