// One sync of a product's folder to the release the mirrors offer: the
// engine's steps in the one order the product walks them. The sync job runs
// it; the end-to-end tests and qx-sync-e2e run the same code.
//
// The order, the check flow's steps (check_flow.hpp) first: probe the
// mirrors and fetch the release (offered_release: the newest the mirrors
// offer, one at least the last release seen preferred); with schema1_refusal
// set, refuse a schema 1 manifest; on_prepare with the check record
// (check_record: the scan counts into it) and report "checking"; create the
// folder; take the gate's lock and clear what an interrupted run left
// (begin_gate_run), held to the end of the run; refuse a release older than
// the last one seen (refuse_below_floor, "state.json" read again under the
// lock). Then a
// schema 1 manifest: plan_schema1_folder (load_cache, scan_files, the
// observer's save_hash_cache, plan_v1) and, with work, download_all, the
// closing check (check_release_in_place, by the cache) and
// refresh_hash_cache, and for the product "client" the manifest's bytes
// kept as the gate's record of the client's release (save_manifest_copy in
// the state folder; rewritten only when it differs, a failure ignored): what
// the translation and the client's next sync judge the gate's files by. A
// schema 2 to 4 manifest: adopt_root_manifest_copy,
// load_installed_for, plan_artifacts_folder and, with work, run_v2 (its
// apply stage's closing check, by size, before the last records; then
// on_applied); with no work on_current, then with take_updates set,
// take_kept_updates; with no work otherwise, refresh_manifest_copy (a failure
// is ignored). Every success ends by recording the release in the gate's
// "state.json" (a failure to save it, to save the cache or to refresh it is
// ignored). A mirror that offered an older release than the one taken serves
// none of its payload (Mirror::behind).
//
// For a product that is not a translation, the paths a translation put in
// place (overlay.hpp) are left to it: not scanned, fetched, replaced or
// removed, and not recorded in the hash cache.
//
// Failures, each ending the run at once with nothing recorded:
//   "no mirrors reachable"                         no mirror answered the probe
//   fetch_manifest's error                         no mirror gave a manifest that verifies
//   "cancelled"                                    the stop came during the probe or the fetch
//   schema1_refusal                                a schema 1 manifest, when that text is set
//   the platform's text of the I/O error           the folder cannot be created (no "io: ")
//   gate_in_use_text                               another program holds the gate's lock
//   the lock's I/O error                           the gate folder cannot be opened to lock it
//   older_release_refusal of the offered version (no suffix)
//   "sync aborted: {path}: incomplete; ..."         the closing check: a file of the release
//                                                  is not in place (removed while the run went on)
//   the error of scan_files, plan_v1, download_all, plan_v2, the observer's
//   base_files, run_v2 or take_kept_updates, unchanged ("cancelled" after a
//   cancel or a stop).
//
// run_sync_flow blocks its thread; the observer is called on that thread
// only, and must outlive the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "flow/flow_observer.hpp"
#include "artifacts/overlay.hpp"
#include "artifacts/v2_plan.hpp"
#include "trust/keys.hpp"
#include "net/http_client.hpp"
#include "net/mirrors.hpp"
#include "records/manifest_records.hpp"
#include "trust/keys.hpp"

namespace qx {

// What the caller adds around the engine's steps (the hooks of
// FlowObserver, and these). Every hook but transfer_settings does nothing
// unless overridden.
class SyncObserver : public FlowObserver {
 public:
  // Right after on_prepare.
  virtual void on_checking(std::string_view /*version*/) {}
  // A schema 2 to 4 run (run_v2) succeeded, right before the release is
  // recorded.
  virtual void on_applied(const ManifestV2& /*manifest*/) {}
  // A schema 2 to 4 plan found nothing to move (the gate is at the
  // release), right before the kept updates are taken or the manifest copy
  // is mended.
  virtual void on_current(const ManifestV2& /*manifest*/) {}
  // Before a schema 2 to 4 run or taking the kept updates: the files the
  // release lays over, as their owners signed them (release_file_digests),
  // for the run's judge of the player's edits and its unsigned entries
  // (apply_v2's base_files). An error ends the run before anything moves.
  // None by default.
  virtual Result<ReleaseFiles> base_files(const ManifestV2& /*manifest*/) { return ReleaseFiles{}; }
};

struct SyncRequest {
  std::string product;             // the key on the mirrors and in "state.json"
  std::filesystem::path folder;    // the gate; created when missing
  MirrorSet mirrors;               // probed and then shared with the transfers
  KeyRing keys;
  bool take_updates = false;       // take the updates of files kept as customised
  Timings timings;                 // for both the general and the transfer client
  std::filesystem::path ca_file;   // empty (the product): the system's trust store; tests only
  // Not empty: a schema 1 manifest ends the run with this text right after
  // the fetch, before any hook (a product published only as schema 2 to 4).
  std::string schema1_refusal;
  // Every request of the run ends with "cancelled" once stop is requested.
  std::stop_token stop = {};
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
  // Complete, schema 2 to 4: archive entries left out because their signed
  // list does not name them and the release signs another file there.
  std::vector<std::string> left_out_paths;
  std::vector<std::string> taken_paths;       // Taken: files whose new version was installed
};

// Runs the whole sync. Success gives how it ended; failure one of the errors
// above.
Result<SyncOutcome> run_sync_flow(const SyncRequest& request, SyncObserver& observer);

}  // namespace qx
