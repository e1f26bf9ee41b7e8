// One sync of a product's folder to the release the mirrors offer: the
// engine's steps in the one order the product walks them. The sync job runs
// it; the end-to-end tests and qx-sync-e2e run the same code.
//
// The order: probe the mirrors; fetch and verify the manifest (a mirror that
// offers a release older than the last one seen fails on its own); report
// "checking"; create the folder; refuse a release older than the last one
// seen. Then a schema 1 manifest: scan_with_cache (load_cache, scan_files,
// save_cache), plan_v1 and, with work, download_all and refresh_hash_cache. A schema 2 to
// 4 manifest: load_installed_for, plan_v2 and, with work, run_v2; with no
// work and take_updates set, take_kept_updates; with no work otherwise,
// refresh_manifest_copy (a failure is ignored). Every success ends by
// recording the release in the gate's "state.json" (a failure to save it, to
// save the cache or to refresh it is ignored).
//
// Failures, each ending the run at once with nothing recorded:
//   "no mirrors reachable"                         no mirror answered the probe
//   fetch_manifest's error                         no mirror gave a manifest that verifies
//   the platform's text of the I/O error           the folder cannot be created (no "io: ")
//   "mirror offered {} which is OLDER than the last seen release; refusing"
//   the error of scan_files, plan_v1, download_all, plan_v2, run_v2 or
//   take_kept_updates, unchanged ("cancelled" after a cancel).
//
// run_sync_flow blocks its thread; the observer is called on that thread
// only, and must outlive the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/v2_plan.hpp"
#include "base/error.hpp"
#include "trust/keys.hpp"
#include "net/http_client.hpp"
#include "net/mirrors.hpp"
#include "sync/plan.hpp"
#include "sync/progress.hpp"

namespace qx {

// Which data-moving step starts.
enum class TransferKind {
  Download,  // schema 1: download_all of the plan
  Artifacts, // schema 2 to 4: run_v2 of the plan
  TakeKept,  // schema 2 to 4 with no work: take_kept_updates
};

struct TransferSettings {
  unsigned workers = 1;
  bool whole_file_check = true;
};

// What the caller adds around the engine's steps. Every hook but
// transfer_settings does nothing unless overridden.
class SyncObserver {
 public:
  virtual ~SyncObserver() = default;

  // The manifest is fetched and verified; the first hook of a run: the
  // record whose cancel flag stops the scan and the plan (checked between
  // files) with "cancelled". A cancel set on it is carried over to every
  // later transfer's record.
  virtual void on_prepare(const std::shared_ptr<JobProgress>& /*control*/) {}
  // Right after on_prepare.
  virtual void on_checking(std::string_view /*version*/) {}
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
};

struct SyncRequest {
  std::string product;             // the key on the mirrors and in "state.json"
  std::filesystem::path folder;    // the gate; created when missing
  MirrorSet mirrors;               // probed and then shared with the transfers
  KeyRing keys;
  bool take_updates = false;       // take the updates of files kept as customised
  Timings timings;                 // for both the general and the transfer client
  std::filesystem::path ca_file;   // empty (the product): the system's trust store; tests only
};

enum class SyncEnding {
  UpToDate,  // nothing to move
  Complete,  // the download (schema 1) or the artifact run (schema 2 to 4) finished
  Taken,     // the kept updates were taken (possibly none)
};

enum class SyncRoad { Schema1, Artifacts };

// How a successful run ended; the release is already recorded.
struct SyncOutcome {
  SyncEnding ending = SyncEnding::UpToDate;
  SyncRoad road = SyncRoad::Schema1;
  std::string title;    // the manifest's title and version
  std::string version;
  std::uint64_t files = 0;                    // schema 1: the file count the manifest declares
  std::vector<std::string> kept_paths;        // Complete, schema 2 to 4: customised files left in place
  std::vector<std::string> backed_up_paths;   // Complete, schema 2 to 4: customised files saved as ".bak"
  std::vector<std::string> taken_paths;       // Taken: files whose new version was installed
};

// Runs the whole sync. Success gives how it ended; failure one of the errors
// above.
Result<SyncOutcome> run_sync_flow(const SyncRequest& request, SyncObserver& observer);

}  // namespace qx
