// The verify job: checks every file of one product's folder against the
// signed manifest the mirrors offer and repairs what differs with the least
// download; and the command start_verify that starts it.
//
// Like the sync job it reports only through events: the phase events
// ("verifying", then "uptodate" with "all files verified", or "downloading"
// with "repairing damaged files" and "complete" with "repair complete"; a
// failure as "error" after the product is released), the progress ticker
// during the repair and one desktop notification "{title} repair complete".
// It never writes "state.json".
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "jobs/check_report.hpp"
#include "jobs/job_frame.hpp"

namespace qx {

class App;

// start_verify (async): resolves the product's folder, marks the product
// busy and starts the job; answers null. Refuses as start_job does ("invalid
// product key: {}", the folder refusal of require_folder_error, the busy
// texts, or the task runtime's text).
Answer start_verify_command(App& app, const ProductArgs& args);

// The job, in the top frame run_job: run_verify for the mark's product, then
// the product released, then on failure the "error" phase with the failure
// text and the folder's report (report_job_failure). A stop request (shut-down) cancels the check or the repair in hand.
// Blocks its thread until done.
void verify_job(App& app, BusyMark mark, const std::filesystem::path& folder, std::stop_token stop);

// The body: the engine's verify flow (run_verify_flow) over the player's
// mirror set, with the job's phase events, its registration and shut-down
// cancel from the check on (cancel_job and a stop end the check with
// "cancelled"), around the repair its ticker; then the last phase and the
// notification. Emits every phase but "error"; gives the failure, and what
// the run learned in `findings` for the report of the error phase.
Status run_verify(App& app, const std::string& product, const std::filesystem::path& folder, std::stop_token stop,
                  JobFindings& findings);

}  // namespace qx
