// The sync job: brings one product's folder to the release the mirrors
// offer, and the command start_sync that starts it.
//
// The job reports only through events: the phase events, the progress
// ticker while data moves, one desktop notification on completion, and the
// gate's "state.json" (the last release seen of the product).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "base/error.hpp"
#include "jobs/check_report.hpp"
#include "jobs/job_frame.hpp"

namespace qx {

class App;

struct StartSyncArgs {
  std::string product;
  std::optional<bool> take_updates;
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("product", &StartSyncArgs::product), arg("takeUpdates", &StartSyncArgs::take_updates));
  }
};

// start_sync (async): resolves the product's folder, marks the product busy
// (admit_job) and starts the job; answers null. Refuses with "invalid
// product key: {}", the folder refusal of require_folder_error, admit_job's
// texts, or the task runtime's text when no thread can be started (the
// product is then free again).
Answer start_sync_command(App& app, const StartSyncArgs& args);

// The job, in the top frame run_job: run_sync for the mark's product, then
// the product released, then on failure (an exception included) the "error"
// phase with the failure text and the folder's report (report_job_failure). A stop request (shut-down) cancels the
// transfer in hand. Blocks its thread until done.
void sync_job(App& app, BusyMark mark, const std::filesystem::path& folder, bool take_updates,
              std::stop_token stop);

// The body: the engine's sync flow (run_sync_flow) over the player's mirror
// set, with the job's phase events, registration, ticker and shut-down cancel
// around its steps, then the last phase and the notification of its ending.
// Emits every phase but "error"; gives the failure, and what the run
// learned in `findings` for the report of the error phase.
Status run_sync(App& app, const std::string& product, const std::filesystem::path& folder, bool take_updates,
                std::stop_token stop, JobFindings& findings);

}  // namespace qx
