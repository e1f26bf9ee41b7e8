/*
 * Holds up the calling thread after an extracted entry, for a time read from the environment once
 * and kept in a static.
 */
#include "base/pace_point.hpp"

#ifdef QX_PACE_POINTS
#include <chrono>
#include <cstdlib>
#include <thread>
#endif

namespace qx {

#ifdef QX_PACE_POINTS

namespace {

unsigned long pause_ms() {
  const char* text = std::getenv("QX_PAUSE_AFTER_ENTRY_MS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  // Trailing text voids the number: "20ms" gives 0, hence no pause.
  return *end == '\0' ? n : 0;
}

}  // namespace

void after_entry_extracted() {
  static const unsigned long pause = pause_ms();
  if (pause == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

#else

void after_entry_extracted() {}

#endif

}  // namespace qx
