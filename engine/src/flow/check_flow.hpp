// The one answer to "what does this folder need": the release the mirrors
// offer, fetched with the sync's policy (never a release older than the last
// one the folder has seen), the folder scanned with its hash cache and
// planned, and a verdict with its figures. The status and the gate listing
// ask it; the sync walks the same steps (probe, fetch, plan) before it moves
// anything, so the three never disagree on what a folder needs.
//
// The order of run_check_flow: probe the mirrors (none up: Offline when no
// mirror answered at all, Unpublished when some answered but none publishes
// the product); fetch the manifest with the folder's last seen release as
// the minimum (fetch_manifest: a mirror that offers an older one fails on
// its own); with no folder, Install; else refuse a release older than the
// last one seen, make the check record (check_record), on_prepare with it,
// and plan: schema 1 through plan_schema1_folder, schema 2 to 4 through
// plan_artifacts_folder (nothing written but the hash cache); then judge.
//
// Failures:
//   "cancelled" (kind Cancelled)    the request's stop came, during the probe,
//                                   the fetch, the scan or the plan
//   fetch_manifest's error          no mirror gave a manifest that verifies
//   older_release_refusal of the offered version
//                                   (only where the release was fetched for
//                                   other folders: fetch_for_folders)
//   the errors of scan_files, plan_v1 and plan_v2, unchanged.
//
// Every call blocks its thread; an observer is called on that thread only
// and must outlive the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/v2_plan.hpp"
#include "base/error.hpp"
#include "base/job_control.hpp"
#include "flow/flow_observer.hpp"
#include "net/http_client.hpp"
#include "net/manifest.hpp"
#include "net/mirrors.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"
#include "sync/plan.hpp"
#include "trust/keys.hpp"

namespace qx {

enum class Verdict {
  Install,      // work to do on a folder that holds no release
  Update,       // work to do on a folder that holds an older release
  Repair,       // work to do on a folder that holds this very release: damage
  UpToDate,     // nothing to fetch
  Offline,      // no mirror answered
  Unpublished,  // mirrors answered, none publishes the product
};

// What a folder holds of one product: the release its last finished sync
// recorded ("state.json"), and whether any artifact is fully in place.
struct HeldRelease {
  std::optional<std::string> version;
  bool applied_artifact = false;

  // A release was installed here once: an interrupted first install is not.
  bool installed() const { return version.has_value() || applied_artifact; }
};
HeldRelease held_release(const std::filesystem::path& folder, std::string_view product, const Installed& installed);

// The verdict on a folder whose plan is made: UpToDate without work, else
// Repair when it holds `version` itself, Update when it holds another
// release, Install when it holds none.
Verdict judge_folder(bool has_work, const HeldRelease& held, std::string_view version);

// The release's name and size: schema 1 as its totals state them; schema 2
// to 4 the files of every artifact, one more per GRF artifact, and the loose
// files, with the artifacts' and loose files' sizes.
struct ReleaseFigures {
  std::string title;
  std::string version;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
ReleaseFigures release_figures(const AnyManifest& manifest);

struct CheckRequest {
  std::string product;                        // the key on the mirrors and in "state.json"
  std::optional<std::filesystem::path> folder;  // none: the product has no folder yet
  MirrorSet mirrors;                          // probed by the check
  KeyRing keys;
  Timings timings;
  std::filesystem::path ca_file;              // empty (the product): the system's trust store; tests only
  // Every request, the scan and the plan end with "cancelled" once requested.
  std::stop_token stop = {};
};

struct CheckOutcome {
  Verdict verdict = Verdict::Offline;
  std::optional<ReleaseFigures> release;  // none for Offline and Unpublished
  std::optional<std::uint64_t> plan_bytes;  // with a folder: the bytes the plan fetches
};

// The client of a check once the request's mirrors are probed, or why none
// serves the product (Offline, Unpublished).
struct ProbedMirrors {
  HttpClient client;
  std::optional<Verdict> not_served;
};
// Errors: "cancelled" when the stop came during the probe.
Result<ProbedMirrors> probe_for_check(const CheckRequest& request);

// The folder's last seen release of the product: the minimum a fetch for it
// accepts.
std::optional<std::string> last_seen_release(const std::filesystem::path& folder, std::string_view product);

// fetch_manifest with the last release `folder` has seen as the minimum (none
// without a folder). "cancelled" when the stop came meanwhile.
Result<FetchedManifest> fetch_for_folder(const HttpClient& client, const CheckRequest& request,
                                         const std::optional<std::filesystem::path>& folder);
// One fetch for several folders (the gate listing): the first release at
// least the newest any of them has seen (fetch_manifest_preferring), else the
// first that verifies; check_folder then refuses it for a folder that has
// seen a newer one. "cancelled" when the stop came meanwhile.
Result<FetchedManifest> fetch_for_folders(const HttpClient& client, const CheckRequest& request,
                                          const std::vector<std::filesystem::path>& folders);

// A fresh control record for checking `manifest`: its totals are the files
// to check and their bytes, which the scan counts as done (done_units,
// done_bytes) while it works. Schema 2 to 4 gives a record without totals.
std::shared_ptr<JobProgress> check_record(const Manifest& manifest);

// The schema 1 plan of a folder: load_cache, scan_files with the observer's
// worker count, the refreshed cache handed to observer.save_hash_cache,
// plan_v1. The scan counts into `control` and stops when its cancel is set
// or `stop` is requested. `manifest` is the one the folder is judged against
// (without the paths a translation put in place).
Result<SyncPlan> plan_schema1_folder(const std::filesystem::path& folder, const Manifest& manifest,
                                     FlowObserver& observer, JobProgress& control, std::stop_token stop);
// The schema 2 to 4 plan of a folder (plan_v2 without the paths a
// translation put in place), stopping as plan_schema1_folder does.
Result<ArtifactPlan> plan_artifacts_folder(const std::filesystem::path& folder, const ManifestV2& manifest,
                                           const Installed& installed, JobProgress& control,
                                           std::stop_token stop);

// Judges request.folder (none: Install) against a release already fetched.
Result<CheckOutcome> check_folder(const CheckRequest& request, const FetchedManifest& release,
                                  FlowObserver& observer);

// The whole check of request.folder, as the order above says.
Result<CheckOutcome> run_check_flow(const CheckRequest& request, FlowObserver& observer);

}  // namespace qx
