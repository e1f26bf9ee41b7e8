// How jobs tell the player what is happening: the phase event of a product,
// the combined taskbar progress of every registered job, and the desktop
// notification at the end of a sync or repair.
//
// All three are called from job threads; none fails the caller.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/phase.hpp"
#include "jobs/check_report.hpp"
#include "platform/platform.hpp"

namespace qx {

class App;
struct JobTable;

inline constexpr std::string_view kPhaseEvent = "qx://phase";
inline constexpr std::string_view kNotificationTitle = "QUILLARC";

// The payload of "qx://phase": {extra, message, product, state}, the state
// as phase_text names it, and the report's {failure, held, offered,
// verdict}: null but on a job's last phase, which says where the folder
// stands after the run.
nlohmann::json phase_event(std::string_view product, Phase state, std::string_view message, nlohmann::json extra,
                           const CheckReport& report = {});

// Stores the phase as the product's last one, refreshes the taskbar unless
// it is a working phase (the ticker refreshes during those), then emits
// "qx://phase". Takes the phase lock, then (inside the refresh) the job
// lock, one after the other.
void set_phase(App& app, std::string_view product, Phase state, std::string_view message,
               nlohmann::json extra = nlohmann::json::object(), const CheckReport& report = {});

// What the taskbar shows for a job table: None when the registered jobs'
// total bytes sum to 0 (or none is registered); else Paused when every
// registered job is paused, Normal otherwise, with min(100, 100 * done /
// total) as the percentage.
struct TaskbarProgress {
  TaskbarState state = TaskbarState::None;
  std::uint64_t percent = 0;
  bool operator==(const TaskbarProgress&) const = default;
};
TaskbarProgress taskbar_progress(const JobTable& jobs);

// Sums the registered jobs under the job lock, then sets the window's
// taskbar progress with no lock held.
void refresh_taskbar_progress(App& app);

// A desktop notification, skipped while the window "main" is focused.
void send_notification(App& app, std::string_view title, std::string_view body);

// Releases the product (end_job) and refreshes the taskbar once more, so the
// indicator never stays on a finished job.
void release_job(App& app, std::string_view product);

}  // namespace qx
