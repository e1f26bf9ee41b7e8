// The self-update: the commands self_update_start and switch_update_channel,
// the run that downloads the channel's signed build beside the executable,
// swaps it in and restarts into it, and the "qx://selfupdate" event that
// reports every outcome.
//
// The process-wide flag AppSt::self_update_running marks a run: the commands
// set it with one test-and-set, a failed run clears it after its "error"
// event, and a successful run ends the process with it still set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;

inline constexpr std::string_view kSelfUpdateEvent = "qx://selfupdate";
inline constexpr std::chrono::milliseconds kSelfUpdateTickPeriod{250};
// The time the page gets to show "restarting" before the swap.
inline constexpr std::chrono::milliseconds kRestartPause{1'400};
// The refusal while a job, a gate deletion or the patcher's install runs,
// and the failure of a run that finds one started when it is ready to
// restart: a restart would cut it off.
inline constexpr std::string_view kSelfUpdateBusy =
    "a download or install is running, update QUILLARC when it has finished";

struct SwitchChannelArgs {
  std::string channel;
  static constexpr auto arg_fields() { return std::make_tuple(arg("channel", &SwitchChannelArgs::channel)); }
};

// The event's payloads, keys in ascending order.
nlohmann::json self_update_downloading(std::uint64_t done, std::uint64_t total, std::string_view latest);
nlohmann::json self_update_restarting(std::string_view latest);
nlohmann::json self_update_error(std::string_view message);

// self_update_start (async): sets the flag and starts the job; answers null.
// Refuses with kSelfUpdateBusy while any job, gate deletion or patcher
// install runs (the flag untouched), with "update already in progress" while
// the flag is set (it stays set), or with the task runtime's text (the flag
// is cleared again).
Answer self_update_start_command(App& app, const NoArgs& args);

// switch_update_channel (async). Every refusal is decided before anything is
// stored: "unknown update channel" for anything but "stable" and "beta";
// "a download is running, cancel it before switching channels" while any
// product is busy; "an update is already running" while the flag is set.
// Otherwise it sets the flag, stores and saves the channel, sends it in the
// request identity of clients built from now on, starts the switching job
// and answers null.
Answer switch_update_channel_command(App& app, const SwitchChannelArgs& args);

// The run. Success never returns: the new build is started and the process
// ends with status 0 through the platform. A failure gives the text of the
// "error" event as the error's display form (no prefix for kind Other):
// check_update's error; when switching "the {C} channel has nothing
// published yet, so nothing changed" or "already on the {C} build (v{V})";
// otherwise "already up to date"; "unsafe launcher path" for a record path
// with '/' or '\'; the last mirror's download error ("integrity: launcher exe
// hash/size mismatch" for a wrong size or digest; a body longer than the
// record's size stops at once); "no mirrors available"; kSelfUpdateBusy when
// a job, gate deletion or patcher install runs once the build is verified
// (the download is deleted); swap_and_relaunch's error, among them a new
// build that did not come up (this build is then back at the executable's
// path and runs on). A stop request ends the download with "cancelled". The
// partial "<exe>.new" is deleted after every failed mirror. A failed switch
// keeps the channel the command stored, whatever the failure. Runs on the
// job's thread.
Status run_self_update(App& app, bool switching, std::stop_token stop);

// The job: run_self_update, and on failure (a thrown exception included) the
// "error" event and then the flag cleared.
void self_update_job(App& app, bool switching, std::stop_token stop);

}  // namespace qx
