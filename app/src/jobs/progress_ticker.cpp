/*
 * Builds the JSON a page gets about a running download and repeats it on a background thread. Each
 * tick for a product refreshes the taskbar, then reads the live job record through progress_event,
 * which leaves clamping and the percentage to progress_record. The constructors delegate to one
 * another, so the last alone starts the thread; stop() or the destructor ends it.
 */
#include "jobs/progress_ticker.hpp"

#include <algorithm>
#include <utility>

#include "base/threads.hpp"
#include "core/app.hpp"
#include "jobs/phase_events.hpp"

namespace qx {

namespace {

// What all the job's connections deliver together: the bytes that arrived
// from every mirror lately, one that went down since included.
double summed_rate(const MirrorSet& mirrors) {
  // One reading of the clock serves every mirror, so the rates are measured against the same
  // instant before they are added.
  const auto now = MonoClock::now();
  double rate = 0;
  for (const auto& mirror : mirrors) {
    if (mirror) rate += mirror_recent_rate(*mirror, now);
  }
  return rate;
}

}  // namespace

nlohmann::json progress_record(std::uint64_t done_bytes, std::uint64_t total_bytes, std::uint64_t done_units,
                               std::uint64_t total_units) {
  // Held to the totals first, so the percentage cannot pass 100: 1200 of 1000 bytes counts as
  // 1000.
  done_bytes = std::min(done_bytes, total_bytes);
  done_units = std::min(done_units, total_units);
  std::uint64_t percent = 0;
  // A total of 0 skips the division and leaves 0. With 1000 of 1000 bytes but 3 of 4 units the
  // division gives 100, which is lowered to 99.
  if (total_bytes > 0) {
    // In 128 bits so that no byte count can overflow the product.
    percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(done_bytes) * 100 / total_bytes);
    // The last bytes of a piece arrive before the piece is done.
    if (percent == 100 && done_units < total_units) percent = 99;
  }
  return nlohmann::json{{"done_bytes", done_bytes},
                        {"done_units", done_units},
                        {"percent", percent},
                        {"total_bytes", total_bytes},
                        {"total_units", total_units}};
}

nlohmann::json progress_event(std::string_view product, const JobHandle& job) {
  const JobProgress& ctl = *job.ctl;
  double rate = summed_rate(job.mirrors);
  bool extracting = ctl.extracting.load();
  auto check = current_transfer(ctl);
  // Read once, so the top-level counts and the nested record agree even if the job advances
  // meanwhile.
  const std::uint64_t done_bytes = ctl.reported_done_bytes();
  const std::uint64_t done_units = ctl.done_units.load();
  return nlohmann::json{
      {"product", product},
      {"progress", progress_record(done_bytes, ctl.total_bytes, done_units, ctl.total_units)},
      {"done_bytes", done_bytes},
      {"total_bytes", ctl.total_bytes},
      {"verifying", check.has_value()},
      {"verify_done", check ? check->done : 0},
      {"verify_total", check ? check->size : 0},
      {"verify_what", check ? check->name : std::string()},
      {"stalls", ctl.stalls.load()},
      {"last_stall", ctl.last_stall()},
      {"done_units", done_units},
      {"total_units", ctl.total_units},
      {"rate_mbps", rate / 1'000'000.0},
      {"current", ctl.current()},
      {"paused", ctl.paused.load()},
      {"extracting", extracting},
      {"extract_done", ctl.extract_done.load()},
      {"extract_total", ctl.extract_total.load()},
      {"mirrors", mirrors_json(job.mirrors)},
  };
}

ProgressTicker::ProgressTicker(App& app, std::string product, std::shared_ptr<JobHandle> job,
                               std::chrono::milliseconds period)
    : ProgressTicker(
          app,
          [&app, product = std::move(product), job = std::move(job)] {
            // The lambda shares ownership of the job, so the record lives as long as the ticks do;
            // the App is held by reference only.
            app.emit(kProgressEvent, progress_event(product, *job));
          },
          period) {}

ProgressTicker::ProgressTicker(App& app, std::function<void()> tick, std::chrono::milliseconds period)
    : ProgressTicker(
          [&app, tick = std::move(tick)] {
            refresh_taskbar_progress(app);
            tick();
          },
          period, FirstTick::AfterPeriod) {}

ProgressTicker::ProgressTicker(std::function<void()> tick, std::chrono::milliseconds period, FirstTick first) {
  // Has to come before the thread starts, as `tick` is moved into it.
  if (first == FirstTick::Now) tick();
  thread_ = std::jthread([tick = std::move(tick), period](std::stop_token stop) {
    // A stop request wakes the wait at once; a stopped ticker never ticks.
    while (sleep_unless_stopped(stop, period)) tick();
  });
}

void ProgressTicker::stop() {
  // A second call, such as the destructor's after an explicit stop, returns here. A tick must not
  // call this: its thread would be joining itself.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace qx
