/*
 * Ties a job that runs an engine flow to the App: its progress record goes into the job table and
 * is cancelled on shut-down, and the flow's request and the report of a failure are built here. A
 * run may register more than one record in turn; the latest takes over both the table entry and
 * the cancel.
 */
#include "jobs/flow_job.hpp"

#include <utility>

#include "core/app.hpp"
#include "jobs/phase_events.hpp"

namespace qx {

FlowJobControl::FlowJobControl(App& app, std::string product, MirrorSet mirrors, std::stop_token stop)
    : app_(app), product_(std::move(product)), mirrors_(std::move(mirrors)), stop_(std::move(stop)) {}

std::shared_ptr<JobHandle> FlowJobControl::register_record(const std::shared_ptr<JobProgress>& record) {
  auto handle = std::make_shared<JobHandle>();
  handle->ctl = record;
  handle->mirrors = mirrors_;
  {
    // The inner scope releases the job lock before the cancel is armed, so the lock covers only
    // the change to the table.
    auto jobs = app_.state().jobs.lock();
    register_job(*jobs, product_, handle);
  }
  // emplace destroys the former CancelOnStop before it builds the new one, so the stop token is
  // tied to the newest record alone.
  cancel_on_stop_.emplace(stop_, record);
  return handle;
}

TransferSettings FlowJobControl::settings() const {
  const WorkerCount workers = worker_count(app_.state());
  return {static_cast<unsigned>(workers.workers), workers.whole_file_check};
}

SyncRequest app_sync_request(App& app, std::string product, std::filesystem::path folder, bool take_updates,
                             std::stop_token stop, std::string schema1_refusal) {
  return SyncRequest{.product = std::move(product),
                     .folder = std::move(folder),
                     .mirrors = build_mirror_list(app.state()),
                     .keys = app.keys(),
                     .take_updates = take_updates,
                     .timings = {},
                     .ca_file = {},
                     .schema1_refusal = std::move(schema1_refusal),
                     .stop = std::move(stop)};
}

void report_job_failure(App& app, std::string_view what, const std::string& product,
                        const std::filesystem::path& folder, const JobFindings& findings, const EngineError& error) {
  // The error is wrapped as a failed Status because job_end_report takes a job's outcome; its
  // success branch cannot be reached from here.
  const CheckReport report = job_end_report(folder, product, findings, Status(fail(error)));
  log_refusal(app, what, product, report);
  set_phase(app, product, Phase::Error, error.display(), nlohmann::json::object(), report);
}

}  // namespace qx
