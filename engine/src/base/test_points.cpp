/*
 * Lets environment variables stop or slow the process at chosen points when QX_TEST_POINTS is
 * defined; without it the same functions have empty bodies or answer false. Each hook keeps its
 * setting in a function-local static, so the environment is parsed at the first call and later
 * changes to it have no effect. The rename hooks count their calls and end the process at the
 * chosen one, while the pause hooks sleep, two of them through a shared helper that watches a
 * cancel flag.
 */
#include "base/test_points.hpp"

#ifdef QX_TEST_POINTS
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#endif

namespace qx {

#ifdef QX_TEST_POINTS

namespace {

// The positive number in variable `name`; 0 when unset or not a number.
unsigned long positive_setting(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  // The number counts only if parsing stopped at the terminator: "12" gives 12, while "12ms" stops
  // at the m and gives 0.
  return *end == '\0' ? n : 0;
}

// One line "paused" appended to the file QX_FILE_CHECK_MARK names, if any.
void mark_file_check_pause() {
  static const char* const path = std::getenv("QX_FILE_CHECK_MARK");
  static std::mutex mark_mu;
  if (path == nullptr || *path == '\0') return;
  // Keeps one thread's open, write and close together when several checks pause at once.
  std::lock_guard lock(mark_mu);
  if (std::FILE* mark = std::fopen(path, "a")) {
    std::fputs("paused\n", mark);
    std::fclose(mark);
  }
}

// Pauses `ms` milliseconds (none for 0), or until `cancel` is set, looking
// at it every 10 ms.
void pause_unless_cancelled(unsigned long ms, const std::atomic<bool>* cancel) {
  if (ms == 0) return;
  mark_file_check_pause();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    // Read before each sleep, so a cancelled check resumes after about 10 ms at most instead of
    // sitting out the pause.
    if (cancel != nullptr && cancel->load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void before_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  static const unsigned long target = positive_setting("QX_KILL_BEFORE_RENAME");
  // The one count of the process: the point a test names is the Nth rename
  // whichever thread makes it.
  static std::atomic<unsigned long> renames{0};
  if (target == 0) return;
  // fetch_add returns the count before this call, so adding 1 numbers the calls from 1: with a
  // target of 3, the third caller gets 2 back and matches. Relaxed order is enough, since only the
  // distinct numbers matter.
  const unsigned long n = renames.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != target) return;
  std::fprintf(stderr, "kill point %lu: rename %s to %s\n", n, from.c_str(), to.c_str());
  // _exit does not flush stdio, so the message is pushed out by hand first.
  std::fflush(stderr);
  ::_exit(kKilledBeforeRenameStatus);
}

void after_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  static const unsigned long target = positive_setting("QX_KILL_AFTER_RENAME");
  // Separate from the count in before_rename, because a rename that fails between the two hooks
  // must not advance this one.
  static std::atomic<unsigned long> renames{0};
  if (target == 0) return;
  const unsigned long n = renames.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != target) return;
  std::fprintf(stderr, "kill point %lu: renamed %s to %s\n", n, from.c_str(), to.c_str());
  std::fflush(stderr);
  ::_exit(kKilledBeforeRenameStatus);
}

void after_entry_extracted() {
  static const unsigned long pause = positive_setting("QX_PAUSE_AFTER_ENTRY_MS");
  if (pause == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

void before_file_check(const std::atomic<bool>* cancel) {
  static const unsigned long pause = positive_setting("QX_PAUSE_BEFORE_FILE_CHECK_MS");
  pause_unless_cancelled(pause, cancel);
}

void before_scan_hash(const std::atomic<bool>* cancel) {
  static const unsigned long pause = positive_setting("QX_PAUSE_BEFORE_SCAN_HASH_MS");
  pause_unless_cancelled(pause, cancel);
}

bool hard_links_refused() {
  static const bool refused = positive_setting("QX_REFUSE_HARD_LINKS") != 0;
  return refused;
}

#else

void before_rename(const std::filesystem::path&, const std::filesystem::path&) {}
void after_rename(const std::filesystem::path&, const std::filesystem::path&) {}
void after_entry_extracted() {}
void before_file_check(const std::atomic<bool>*) {}
void before_scan_hash(const std::atomic<bool>*) {}
bool hard_links_refused() { return false; }

#endif

}  // namespace qx
