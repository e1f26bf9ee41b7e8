/*
 * Runs one sync from command to closing phase. start_sync_command hands a lambda to start_job,
 * which leads to sync_job and from there to run_sync, where the engine's flow calls back into a
 * JobObserver at each step. What the run learns is gathered in a JobFindings owned by sync_job,
 * filled in by run_sync and the observer, and read again only if the run fails. Success is
 * reported inside run_sync through report_ending, while failure travels back as a Status and is
 * reported by sync_job.
 */
#include "jobs/sync_job.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "flow/sync_flow.hpp"
#include "gates/gate_commands.hpp"
#include "jobs/flow_job.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_transfer.hpp"
#include "gates/product_folders.hpp"
#include "jobs/phase_events.hpp"
#include "jobs/progress_ticker.hpp"
#include "net/manifest.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The job's side of the engine's sync: the phase events, the worker settings,
// the job's registration from the scan on, and around each transfer its
// registration, its ticker and the cancel on shut-down. One per run, on the job's thread.
class JobObserver final : public SyncObserver {
 public:
  JobObserver(App& app, const std::string& product, MirrorSet mirrors, std::stop_token stop, JobFindings& findings)
      : job_(app, product, std::move(mirrors), std::move(stop)), findings_(findings) {}

  // Kept as an owned string, since the view need not outlive the call and the failure report reads
  // it after the flow has returned.
  void on_offered(std::string_view version) override { findings_.offered = std::string(version); }

  void on_checking(std::string_view version) override {
    set_phase(job_.app(), job_.product(), Phase::Checking,
              fmt::format("comparing local files against manifest {} · signature ✓", version));
  }

  // Registered before the scan, so cancel_job and the shut-down reach a job
  // that is still hashing; the ticker shows the check's counts until the
  // plan is made.
  void on_prepare(const std::shared_ptr<JobProgress>& control) override {
    check_ticker_.emplace(job_.app(), job_.product(), job_.register_record(control));
  }
  // Either kind of plan ends the check, so both overloads drop the ticker; resetting an empty
  // optional does nothing.
  void on_plan(const SyncPlan& /*plan*/) override { check_ticker_.reset(); }
  void on_plan(const ArtifactPlan& /*plan*/) override { check_ticker_.reset(); }

  TransferSettings transfer_settings() override { return job_.settings(); }

  // Drops the check's ticker again in case no plan callback came first, so that the check and the
  // transfer never tick together. The progress is also stored in the findings, which keeps it
  // readable for the failure report after the transfer frame is gone.
  void on_transfer_start(TransferKind kind, const std::shared_ptr<JobProgress>& progress) override {
    check_ticker_.reset();
    findings_.last_transfer = progress;
    transfer_.emplace(job_.app(), job_.product(), job_.mirrors(), job_.stop(), progress,
                      kind == TransferKind::TakeKept ? "taking the updates you kept" : "");
  }

  void on_transfer_end() override { transfer_.reset(); }

 private:
  // Declared before the two optionals and so destroyed after them: whatever they took from it
  // stays valid while they are torn down. If the flow fails without calling on_transfer_end, the
  // observer's destruction ends the transfer frame.
  FlowJobControl job_;
  JobFindings& findings_;
  std::optional<ProgressTicker> check_ticker_;
  std::optional<JobTransfer> transfer_;
};

std::string release_text(std::string_view title, std::string_view version) {
  return fmt::format("{} · release {}", title, version);
}

// The last phase of a successful run and its notification.
void report_ending(App& app, const std::string& product, const SyncOutcome& outcome) {
  const std::string& title = outcome.title;
  const std::string& version = outcome.version;
  // The folder now holds the release it was offered.
  const CheckReport held{ReportVerdict::UpToDate, version, version, std::nullopt};
  // There is no default: an ending without a case here would leave the run without a last phase.
  // UpToDate is the one ending that sends no notification.
  switch (outcome.ending) {
    case SyncEnding::UpToDate:
      set_phase(app, product, Phase::UpToDate, release_text(title, version), nlohmann::json::object(), held);
      return;
    case SyncEnding::Complete: {
      // This road reports the number of verified files and attaches no conflict list.
      if (outcome.road == SyncRoad::Schema1) {
        set_phase(app, product, Phase::Complete, release_text(title, version), nlohmann::json::object(), held);
        send_notification(app, kNotificationTitle,
                          fmt::format("{} is ready · all {} files verified", title, outcome.files));
        return;
      }
      // The list goes out as "conflicts" even when it is empty; only the message changes. With
      // three kept paths, title T and version 2.0 it reads "T · release 2.0 · 3 customized file(s)
      // kept".
      const auto& kept = outcome.kept_paths;
      std::string message = kept.empty() ? release_text(title, version)
                                         : fmt::format("{} · release {} · {} customized file(s) kept", title,
                                                       version, kept.size());
      set_phase(app, product, Phase::Complete, message, nlohmann::json{{"conflicts", kept}}, held);
      send_notification(app, kNotificationTitle, fmt::format("{} is ready", title));
      return;
    }
    case SyncEnding::Taken: {
      const auto& taken = outcome.taken_paths;
      std::string message =
          taken.empty() ? fmt::format("{} · release {} · already current", title, version)
                        : fmt::format("{} · took {} update(s) · your versions saved as .bak", title, taken.size());
      set_phase(app, product, Phase::Complete, message, nlohmann::json::object(), held);
      send_notification(app, kNotificationTitle, fmt::format("{} · updates taken", title));
      return;
    }
  }
}

}  // namespace

Status run_sync(App& app, const std::string& product, const fs::path& folder, bool take_updates,
                std::stop_token stop, JobFindings& findings) {
  SyncRequest request = app_sync_request(app, product, folder, take_updates, stop);
  // Recorded before the flow starts, so that a failure at its first step can still be reported
  // with the mirrors in use.
  findings.mirrors = request.mirrors;
  // The request already holds its own copy of the stop token, so the parameter can be moved away
  // here; it must not be used below this line.
  JobObserver observer(app, product, request.mirrors, std::move(stop), findings);
  auto outcome = run_sync_flow(request, observer);
  // Leaves without emitting a phase, because the caller reports the failure after the product has
  // been released.
  if (!outcome) return fail(outcome.error());
  for (const std::string& path : outcome->left_out_paths) {
    app.log().append_line(fmt::format("sync {}: left out the archive entry {}: its signed list does not name it "
                                      "and the release signs the file there",
                                      product, path));
  }
  report_ending(app, product, *outcome);
  return {};
}

void sync_job(App& app, BusyMark mark, const fs::path& folder, bool take_updates, std::stop_token stop) {
  // Copied out before the mark is moved into run_job_then, since both lambdas still need the name.
  const std::string product = mark.product();
  JobFindings findings;
  run_job_then(
      std::move(mark), [&] { return run_sync(app, product, folder, take_updates, std::move(stop), findings); },
      [&](const Status& outcome) {
        if (!outcome) report_job_failure(app, "sync", product, folder, findings, outcome.error());
      });
}

Answer start_sync_command(App& app, const StartSyncArgs& args) {
  // An absent takeUpdates counts as false, so kept files are replaced only on an explicit request.
  const bool take_updates = args.take_updates.value_or(false);
  // take_updates is captured by value because the job can outlive this call and its args; app is
  // captured by reference and has to outlive the job.
  Status started = start_job(app, args.product,
                             [&app, take_updates](BusyMark mark, const fs::path& folder, std::stop_token stop) {
                               sync_job(app, std::move(mark), folder, take_updates, std::move(stop));
                             });
  if (!started) return Refusal{started.error().display()};
  // Null means only that the job was started; its result arrives through the phase events.
  return nlohmann::json(nullptr);
}

}  // namespace qx
