// The progress ticker of a job's download step: every 400 ms it refreshes
// the taskbar and emits "qx://progress" with the job's counters and mirror
// rows. It only reads the job's records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace qx {

class App;
struct JobHandle;

inline constexpr std::string_view kProgressEvent = "qx://progress";
inline constexpr std::chrono::milliseconds kTickPeriod{400};

// One tick's payload: the 18 keys of the progress event, read one after
// another from the live record (not a consistent snapshot), and "progress",
// progress_record of the bytes and units it read.
nlohmann::json progress_event(std::string_view product, const JobHandle& job);

// The one progress figure the page shows: {done_bytes, total_bytes,
// done_units, total_units, percent}, each done count held to its total, and
// the percentage of bytes rounded down to a whole number: 100 only when
// every byte and every unit is done, 0 while nothing is measured (no bytes to
// move).
nlohmann::json progress_record(std::uint64_t done_bytes, std::uint64_t total_bytes, std::uint64_t done_units,
                               std::uint64_t total_units);

// When a ticker's first tick comes.
enum class FirstTick {
  AfterPeriod,  // one period after the start, from the ticker's thread
  Now,          // at once, on the constructing thread, before it returns
};

// Runs the ticker on a thread of its own from construction until stop() or
// destruction, which stop it and wait for it, so no tick follows. The first
// tick comes one period after the start unless asked for at once. One per
// download step; the App must outlive it.
class ProgressTicker {
 public:
  ProgressTicker(App& app, std::string product, std::shared_ptr<JobHandle> job,
                 std::chrono::milliseconds period = kTickPeriod);
  // The same beat with another event: each tick refreshes the taskbar, then
  // calls `tick` (on the ticker's thread), which emits the job's own event.
  ProgressTicker(App& app, std::function<void()> tick, std::chrono::milliseconds period = kTickPeriod);
  // A bare beat: each tick only calls `tick` (no taskbar refresh). With
  // FirstTick::Now the first call happens before the constructor returns, so
  // it comes before anything the caller does next.
  ProgressTicker(std::function<void()> tick, std::chrono::milliseconds period, FirstTick first);
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;
  ~ProgressTicker() { stop(); }

  // Stops the ticker and joins it. Idempotent.
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace qx
