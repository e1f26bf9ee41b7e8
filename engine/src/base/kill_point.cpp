#include "base/kill_point.hpp"

#ifdef QX_KILL_POINTS
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#endif

namespace qx {

#ifdef QX_KILL_POINTS

namespace {

unsigned long kill_at() {
  const char* text = std::getenv("QX_KILL_BEFORE_RENAME");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  return *end == '\0' ? n : 0;
}

}  // namespace

void before_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  static const unsigned long target = kill_at();
  // The one count of the process: the point a test names is the Nth rename
  // whichever thread makes it.
  static std::atomic<unsigned long> renames{0};
  if (target == 0) return;
  const unsigned long n = renames.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != target) return;
  std::fprintf(stderr, "kill point %lu: rename %s to %s\n", n, from.c_str(), to.c_str());
  std::fflush(stderr);
  ::_exit(kKilledBeforeRenameStatus);
}

#else

void before_rename(const std::filesystem::path&, const std::filesystem::path&) {}

#endif

}  // namespace qx
