// The one answer to "what does this folder need": the release the mirrors
// offer, the folder scanned with its hash cache and planned, and a verdict
// with its figures. The status and the gate listing ask it; the sync, the
// verify and the translation take their release through the same probe and
// fetch (offered_release) and hold it to the same rule (refuse_below_floor),
// so none of them disagrees on what a folder needs.
//
// Every check of a folder has a floor: the last release of the product the
// folder has seen ("state.json", read once per check). The fetch takes the
// newest validly signed release among the mirrors that answer in time,
// preferring one at least the floor (fetch_manifest); a release below the
// floor is never taken (refuse_below_floor).
//
// The order of run_check_flow: read the floor; probe the mirrors (none up:
// Offline when no mirror answered at all, Unpublished when some answered but
// none publishes the product); fetch the manifest with the floor; with no
// folder, Install; else refuse a release below the floor, make the check
// record (check_record), on_prepare with it, and plan: schema 1 through
// plan_schema1_folder, schema 2 to 4 through plan_artifacts_folder (nothing
// written but the hash cache); then judge.
//
// Failures:
//   "cancelled" (kind Cancelled)    the request's stop came, during the probe,
//                                   the fetch, the scan or the plan
//   fetch_manifest's error          no mirror gave a manifest that verifies
//   older_release_refusal of the offered version
//                                   every mirror that answered offers a
//                                   release below the floor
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
// recorded (its floor, last_seen_release), and whether any artifact is fully
// in place.
struct HeldRelease {
  std::optional<std::string> version;
  bool applied_artifact = false;

  // A release was installed here once: an interrupted first install is not.
  bool installed() const { return version.has_value() || applied_artifact; }
};
HeldRelease held_release(std::optional<std::string> floor, const Installed& installed);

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

// The folder's last seen release of the product: the floor of every check of
// it. Read from "state.json" at each call; none when it records none.
std::optional<std::string> last_seen_release(const std::filesystem::path& folder, std::string_view product);

// The one rule of every check: a release below the floor is never taken.
// Fails (kind Other) with older_release_refusal(version, suffix); an equal
// release, or no floor, passes.
Status refuse_below_floor(const std::optional<std::string>& floor, std::string_view version,
                          std::string_view suffix = {});

// fetch_manifest with `floor` over the probed mirrors: the release given may
// lie below the floor, for the caller to refuse. "cancelled" when the stop
// came meanwhile.
Result<FetchedManifest> fetch_for_floor(const HttpClient& client, const CheckRequest& request,
                                        const std::optional<std::string>& floor);

// What the mirrors offer request.folder: its floor (none without a folder),
// and either why no mirror serves the product or the release fetch_for_floor
// gives (not yet held to the floor).
struct OfferedRelease {
  std::optional<std::string> floor;
  std::optional<Verdict> not_served;
  std::optional<FetchedManifest> release;  // set unless not_served
};
// The one probe and fetch of a check: last_seen_release, probe_for_check,
// fetch_for_floor; the mirrors behind the release taken are marked
// (Mirror::behind), so a job's transfers never ask them. Errors theirs.
Result<OfferedRelease> offered_release(const CheckRequest& request);

// offered_release held to its floor, for callers that judge the release
// themselves: "no mirrors reachable" when no mirror serves the product, the
// fetch's error, or refuse_below_floor's.
Result<FetchedManifest> release_for_folder(const CheckRequest& request);

// The check's request for a flow's request (the sync's, the verify's): the
// same product, folder, mirrors, keys, timings, trust store and stop.
template <class Request>
CheckRequest check_request_of(const Request& request) {
  return CheckRequest{.product = request.product,
                      .folder = request.folder,
                      .mirrors = request.mirrors,
                      .keys = request.keys,
                      .timings = request.timings,
                      .ca_file = request.ca_file,
                      .stop = request.stop};
}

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

// Judges request.folder (none: Install) against a release already fetched
// for its floor (last_seen_release, read by the caller): a release below it
// is refused (refuse_below_floor).
Result<CheckOutcome> check_folder(const CheckRequest& request, const std::optional<std::string>& floor,
                                  const FetchedManifest& release, FlowObserver& observer);

// The whole check of request.folder, as the order above says.
Result<CheckOutcome> run_check_flow(const CheckRequest& request, FlowObserver& observer);

}  // namespace qx
