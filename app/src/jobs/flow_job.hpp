// What the jobs that run an engine flow (sync, verify, translation) share
// in their observers: the job registered with the flow's control record from
// the start of the check on, so cancel_job and the shut-down reach a job that
// is still checking or planning, and the worker settings the player chose.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "flow/flow_observer.hpp"
#include "flow/sync_flow.hpp"
#include "jobs/check_report.hpp"
#include "jobs/job_transfer.hpp"
#include "net/mirrors.hpp"
#include "sync/progress.hpp"

namespace qx {

class App;

// One per run, on the job's thread; the App must outlive it.
class FlowJobControl {
 public:
  FlowJobControl(App& app, std::string product, MirrorSet mirrors, std::stop_token stop);

  // Registers a JobHandle (ctl = `record`, mirrors = the job's) for the
  // product under the job lock, replacing the one before, and arms the
  // cancel on shut-down for the record in place of the one before. For
  // FlowObserver::on_prepare's control record (and a transfer's record where
  // no JobTransfer frames it). Gives the handle registered.
  std::shared_ptr<JobHandle> register_record(const std::shared_ptr<JobProgress>& record);
  // worker_count's settings. For FlowObserver::transfer_settings.
  TransferSettings settings() const;

  App& app() const { return app_; }
  const std::string& product() const { return product_; }
  const MirrorSet& mirrors() const { return mirrors_; }
  const std::stop_token& stop() const { return stop_; }

 private:
  App& app_;
  std::string product_;
  MirrorSet mirrors_;
  std::stop_token stop_;
  std::optional<CancelOnStop> cancel_on_stop_;
};

// The "error" phase of a sync or verify job (`what` names it in the log)
// that failed with `error`, carrying where its folder stands after the run
// (job_end_report); a refusal it found (Refused, Older) is also logged.
void report_job_failure(App& app, std::string_view what, const std::string& product,
                        const std::filesystem::path& folder, const JobFindings& findings, const EngineError& error);

// The sync flow's request for a job of this App: the player's mirror list
// and the App's keys. `schema1_refusal` as SyncRequest's.
SyncRequest app_sync_request(App& app, std::string product, std::filesystem::path folder, bool take_updates,
                             std::stop_token stop, std::string schema1_refusal = {});

}  // namespace qx
