// Crash tests: a way to stop the process just before a chosen rename, so a
// test can leave a gate exactly as a crash at that point would.
//
// Only test builds carry it (QX_KILL_POINTS, defined with QX_BUILD_TESTS); in
// a product build the call does nothing and reads nothing.
//
// With QX_KILL_BEFORE_RENAME=N in the environment, the Nth rename of the
// process (counted from 1 across all threads) prints
// "kill point N: rename <from> to <to>" on standard error and ends the
// process at once with _exit(kKilledBeforeRenameStatus): no destructor, no
// flush, nothing else runs. Without the variable, or with a value that is not
// a positive number, nothing happens. Any thread may call.
#pragma once

#include <filesystem>

namespace qx {

inline constexpr int kKilledBeforeRenameStatus = 86;

// Called by every replace-by-rename in the engine right before rename(2).
void before_rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qx
