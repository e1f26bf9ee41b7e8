/*
 * Runs one verify, with a repair where needed, from command to closing phase. start_verify_command
 * starts verify_job on the job's thread, which calls run_verify, and the engine's flow reports
 * each step to a VerifyJobObserver. The observer and run_verify fill a shared JobFindings, which
 * serves both the closing report of a successful run and the error report of a failed one. Only
 * the failure report is left to verify_job; the other phases are emitted further down.
 */
#include "jobs/verify_job.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "flow/verify_flow.hpp"
#include "jobs/flow_job.hpp"
#include "jobs/job_transfer.hpp"
#include "jobs/phase_events.hpp"
#include "jobs/progress_ticker.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The job's side of the engine's verify: the phase events, the worker
// settings, the job's registration from the check on (so cancel_job and the
// shut-down reach a job that is still checking), the check's progress ticker
// and, around the repair, the job's transfer frame. One per run, on the job's thread.
class VerifyJobObserver final : public VerifyObserver {
 public:
  VerifyJobObserver(App& app, const std::string& product, MirrorSet mirrors, std::stop_token stop,
                    JobFindings& findings)
      : job_(app, product, std::move(mirrors), std::move(stop)), findings_(findings) {}

  void on_offered(std::string_view version) override { findings_.offered = std::string(version); }

  // The ticker shows the check's counts until the plan is made.
  void on_prepare(const std::shared_ptr<JobProgress>& control) override {
    check_ticker_.emplace(job_.app(), job_.product(), job_.register_record(control));
  }
  void on_plan(const SyncPlan& /*plan*/) override { check_ticker_.reset(); }
  void on_plan(const ArtifactPlan& /*plan*/) override { check_ticker_.reset(); }

  // The count appears only on the Files road: 120 files give "120 files · sha256 per file, per
  // segment on large files". The other road ignores it.
  void on_verifying(VerifyRoad road, std::uint64_t files) override {
    set_phase(job_.app(), job_.product(), Phase::Verifying,
              road == VerifyRoad::Files
                  ? fmt::format("{} files · sha256 per file, per segment on large files", files)
                  : std::string("whole-artifact + per-file sha256 (deep)"));
  }

  TransferSettings transfer_settings() override { return job_.settings(); }

  // The kind is ignored because every transfer of a verify is shown as a repair. The progress is
  // shared with the findings so that it survives on_transfer_end.
  void on_transfer_start(TransferKind /*kind*/, const std::shared_ptr<JobProgress>& progress) override {
    check_ticker_.reset();
    findings_.last_transfer = progress;
    transfer_.emplace(job_.app(), job_.product(), job_.mirrors(), job_.stop(), progress, "repairing damaged files");
  }

  void on_transfer_end() override { transfer_.reset(); }

 private:
  // Must stay ahead of the optionals: members are destroyed in reverse order, so the ticker and
  // the transfer frame go before the control they were built from.
  FlowJobControl job_;
  JobFindings& findings_;
  std::optional<ProgressTicker> check_ticker_;
  std::optional<JobTransfer> transfer_;
};

}  // namespace

Status run_verify(App& app, const std::string& product, const fs::path& folder, std::stop_token stop,
                  JobFindings& findings) {
  // Designated initializers have to follow the declaration order of VerifyRequest. The stop token
  // is copied here, which leaves the parameter free to be moved into the observer below.
  VerifyRequest request{.product = product,
                        .folder = folder,
                        .mirrors = build_mirror_list(app.state()),
                        .keys = app.keys(),
                        .timings = {},
                        .ca_file = {},
                        .stop = stop};
  findings.mirrors = request.mirrors;
  VerifyJobObserver observer(app, product, request.mirrors, std::move(stop), findings);
  auto outcome = run_verify_flow(request, observer);
  // A failed flow returns before any closing phase or notification, leaving the error to
  // verify_job.
  if (!outcome) return fail(outcome.error());
  // The folder holds, whole, the release it holds.
  const CheckReport held = job_end_report(folder, product, findings, {});
  // A folder that needed no repair ends quietly, without a notification; any other ending counts
  // as a finished repair.
  if (outcome->ending == VerifyEnding::AllVerified) {
    set_phase(app, product, Phase::UpToDate, "all files verified", nlohmann::json::object(), held);
    return {};
  }
  set_phase(app, product, Phase::Complete, "repair complete", nlohmann::json::object(), held);
  send_notification(app, kNotificationTitle, fmt::format("{} repair complete", outcome->title));
  return {};
}

void verify_job(App& app, BusyMark mark, const fs::path& folder, std::stop_token stop) {
  // Taken before the mark is moved, as the body and the failure report both use it. The findings
  // live beside it so that the second lambda can read what the first one wrote.
  const std::string product = mark.product();
  JobFindings findings;
  run_job_then(
      std::move(mark), [&] { return run_verify(app, product, folder, std::move(stop), findings); },
      [&](const Status& outcome) {
        // Nothing is reported here on success, since run_verify has already emitted the last
        // phase.
        if (!outcome) report_job_failure(app, "verify", product, folder, findings, outcome.error());
      });
}

Answer start_verify_command(App& app, const ProductArgs& args) {
  Status started = start_job(app, args.product, [&app](BusyMark mark, const fs::path& folder, std::stop_token stop) {
    verify_job(app, std::move(mark), folder, std::move(stop));
  });
  // A job that could not be started is refused with the error's text, and no thread is running for
  // it.
  if (!started) return Refusal{started.error().display()};
  return nlohmann::json(nullptr);
}

}  // namespace qx
