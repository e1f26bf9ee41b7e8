// Starting another program that outlives this one: no shell, an argument
// vector, a session of its own, and no wait.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/lib.hpp"

namespace qx {

// Starts `program` with `args` (element 0 of its command line is the
// program's path; `args` follow it) with posix_spawn in a new session, with
// this process's environment, and returns without waiting. The child is
// never reaped by this process. Fails with kind Io naming the program when
// it cannot be started. Any thread.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace qx
