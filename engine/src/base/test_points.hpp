// Test points: places where a test build can stop or slow the engine, so a
// test can leave a gate exactly as a crash would, or make a run last long
// enough for its progress to be seen.
//
// Only test builds carry them (QX_TEST_POINTS, defined with QX_BUILD_TESTS);
// in a product build each call does nothing and reads nothing. Each reads its
// variable once, at its first call; without it, or with a value that is not
// a positive number, nothing happens. Any thread may call.
#pragma once

#include <atomic>
#include <filesystem>

namespace qx {

inline constexpr int kKilledBeforeRenameStatus = 86;

// Called by every replace-by-rename in the engine right before rename(2).
// With QX_KILL_BEFORE_RENAME=N, the Nth rename of the process (counted from 1
// across all threads) prints "kill point N: rename <from> to <to>" on
// standard error and ends the process at once with
// _exit(kKilledBeforeRenameStatus): no destructor, no flush, nothing else runs.
void before_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Called by the same renames right after rename(2) succeeded. With
// QX_KILL_AFTER_RENAME=N, the Nth successful rename of the process prints
// "kill point N: renamed <from> to <to>" and ends the process the same way.
void after_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Called by the extractor after each entry it has written and checked (renamed
// into place, or held until its whole archive has passed). With
// QX_PAUSE_AFTER_ENTRY_MS=N, the calling thread pauses N milliseconds.
void after_entry_extracted();

// Called by a verification before it checks each file, with the check's
// cancel flag (may be null). With QX_PAUSE_BEFORE_FILE_CHECK_MS=N, the
// calling thread pauses N milliseconds, or until `cancel` is set, looking at
// it every 10 ms: a test can make a check outlast any wait of its own unless
// the check is cancelled.
void before_file_check(const std::atomic<bool>* cancel);

// Called by a scan before it hashes each file (or pair of files), with the
// scan's cancel flag (may be null). With QX_PAUSE_BEFORE_SCAN_HASH_MS=N, the
// calling thread pauses as before_file_check does.
void before_scan_hash(const std::atomic<bool>* cancel);

// Asked by the engine before it makes a hard link. With QX_REFUSE_HARD_LINKS=1
// the answer is true and the link fails as on a file system without hard
// links (FAT, exFAT): EPERM.
bool hard_links_refused();

// With QX_FILE_CHECK_MARK=<path>, each pause of before_file_check and
// before_scan_hash first appends the line "paused" to that file, so a test
// sees that a check has reached its files.

}  // namespace qx
