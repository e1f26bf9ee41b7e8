/*
 * Turns job state into what the user sees: phase events, the taskbar bar and notifications. The
 * bar is worked out afresh from the job table at each refresh, so the table must be changed before
 * a refresh is asked for.
 */
#include "jobs/phase_events.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/app.hpp"

namespace qx {

nlohmann::json phase_event(std::string_view product, Phase state, std::string_view message, nlohmann::json extra,
                           const CheckReport& report) {
  // nlohmann's object keeps its keys sorted, the order free objects go out in.
  nlohmann::json event{
      {"extra", std::move(extra)}, {"message", message}, {"product", product}, {"state", phase_text(state)}};
  add_report(event, report);
  return event;
}

void set_phase(App& app, std::string_view product, Phase state, std::string_view message, nlohmann::json extra,
               const CheckReport& report) {
  // The phase is stored before the event goes out, and its lock ends with this statement, so it is
  // not held during the refresh or the emit.
  app.state().phases.lock()->insert_or_assign(std::string(product), state);
  if (!is_working_phase(state)) refresh_taskbar_progress(app);
  app.emit(kPhaseEvent, phase_event(product, state, message, std::move(extra), report));
}

TaskbarProgress taskbar_progress(const JobTable& jobs) {
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  bool all_paused = true;
  for (const auto& [product, handle] : jobs.handles) {
    if (!handle || !handle->ctl) continue;
    total += handle->ctl->total_bytes;
    done += handle->ctl->reported_done_bytes();
    all_paused = all_paused && handle->ctl->paused.load();
  }
  // Covers an empty table and jobs with no bytes to move; it also guards the division below.
  if (total == 0) return {};
  // In 128 bits so that no byte count can overflow the product.
  auto ratio = static_cast<unsigned __int128>(done) * 100 / total;
  // Jobs at 300 of 400 and 0 of 200 bytes give 30000 / 600 = 50; a done count above the total is
  // capped at 100.
  std::uint64_t percent = ratio > 100 ? 100 : static_cast<std::uint64_t>(ratio);
  return {all_paused ? TaskbarState::Paused : TaskbarState::Normal, percent};
}

void refresh_taskbar_progress(App& app) {
  TaskbarProgress progress;
  {
    // Only the sums are taken under the lock; the platform call comes after it is freed.
    auto jobs = app.state().jobs.lock();
    progress = taskbar_progress(*jobs);
  }
  app.platform().set_taskbar_progress(progress.state, progress.percent);
}

void send_notification(App& app, std::string_view title, std::string_view body) {
  if (app.platform().window_focused("main")) return;
  app.platform().notify(title, body);
}

void release_job(App& app, std::string_view product) {
  // Ended first, so the refresh no longer counts this job's bytes.
  end_job(app.state(), product);
  refresh_taskbar_progress(app);
}

}  // namespace qx
