// The stop-aware sleep every waiting loop of the system uses. Threads are
// std::jthreads started where they are owned; only the hasher, which must
// fail its call rather than the process when none can start, has a seam for
// starting them (file_hash.hpp).
#pragma once

#include <chrono>
#include <stop_token>

namespace qx {

// Sleeps for `duration` unless `stop` is requested first (a request during the
// sleep ends it at once). Returns true when the whole duration passed without
// a stop request, false when stopped. Blocks the calling thread.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace qx
