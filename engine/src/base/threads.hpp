// The time and thread seam every waiting loop and worker of the system uses:
// one stop-aware sleep and one way to start a thread that reports a refusal
// by the system as a value.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include <tl/expected.hpp>

namespace qx {

// Sleeps for `duration` unless `stop` is requested first (a request during the
// sleep ends it at once). Returns true when the whole duration passed without
// a stop request, false when stopped. Blocks the calling thread.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

// Runs `work` on a new std::jthread, or returns the system's reason none
// could start.
tl::expected<std::jthread, std::string> start_system_thread(std::function<void(std::stop_token)> work);

}  // namespace qx
