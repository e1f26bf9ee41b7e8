// What the sync flow and the verify flow share with their callers: the
// observer base whose hooks the caller fills, and the frame of one
// data-moving step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "artifacts/v2_plan.hpp"
#include "base/error.hpp"
#include "records/gate_state.hpp"
#include "sync/plan.hpp"
#include "sync/progress.hpp"

namespace qx {

// Which data-moving step starts.
enum class TransferKind {
  Download,   // schema 1: download_all of the plan
  Artifacts,  // schema 2 to 4: run_v2 of the plan
  TakeKept,   // schema 2 to 4 with no work: take_kept_updates
};

struct TransferSettings {
  unsigned workers = 1;
  bool whole_file_check = true;
};

// What the caller adds around the engine's steps. Every hook but
// transfer_settings does nothing unless overridden. A flow calls it on its
// own thread only; it must outlive the flow's call.
class FlowObserver {
 public:
  virtual ~FlowObserver() = default;

  // The manifest is fetched and verified; the first hook of a run: the
  // record whose cancel flag stops the check, the scan and the plan (checked
  // between files) with "cancelled". A cancel set on it is carried over to
  // every later transfer's record.
  virtual void on_prepare(const std::shared_ptr<JobProgress>& /*control*/) {}
  // The release the mirrors offer, as soon as it is fetched and verified
  // (before it is held to the folder's floor): what a failed run still
  // names as offered.
  virtual void on_offered(std::string_view /*version*/) {}
  // The plan of either road, once made, before anything moves.
  virtual void on_plan(const SyncPlan& /*plan*/) {}
  virtual void on_plan(const ArtifactPlan& /*plan*/) {}
  // Asked once per data-moving step: before its start for Download and
  // Artifacts, after it (right before the engine call) for TakeKept.
  virtual TransferSettings transfer_settings() = 0;
  // A data-moving step starts with a fresh progress record holding the
  // plan's byte total and task count (both 0 for TakeKept); the engine's
  // workers write it until on_transfer_end, which follows every start,
  // whether the step succeeded or failed.
  virtual void on_transfer_start(TransferKind /*kind*/, const std::shared_ptr<JobProgress>& /*progress*/) {}
  virtual void on_transfer_end() {}
  // A schema 1 check refreshed the folder's hash cache: writes it back (a
  // failure is ignored). A caller that must not write the folder at times
  // keeps it from here.
  virtual void save_hash_cache(const Cache& cache, const std::filesystem::path& folder) {
    (void)save_cache(cache, folder);
  }
};

// Pairs every on_transfer_start with its on_transfer_end, however the step
// ends. The step's record starts with the given totals and with the cancel
// of `control` when that was set before it was handed out.
class TransferStep {
 public:
  TransferStep(FlowObserver& observer, const JobProgress& control, TransferKind kind, std::uint64_t bytes,
               std::uint64_t units)
      : observer_(observer), progress_(std::make_shared<JobProgress>(bytes, units)) {
    observer_.on_transfer_start(kind, progress_);
    if (control.cancel.load()) progress_->cancel.store(true);
  }
  TransferStep(const TransferStep&) = delete;
  TransferStep& operator=(const TransferStep&) = delete;
  ~TransferStep() { observer_.on_transfer_end(); }

  const std::shared_ptr<JobProgress>& progress() const { return progress_; }

 private:
  FlowObserver& observer_;
  std::shared_ptr<JobProgress> progress_;
};

}  // namespace qx
