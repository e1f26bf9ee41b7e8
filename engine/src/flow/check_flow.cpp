/*
 * Decides what a product folder needs by comparing the release its mirrors offer with what is on
 * disk. One path probes the mirrors and fetches a manifest, another plans the folder by manifest
 * type, and a last step turns the plan, the floor and any installed artifacts into a verdict. The
 * floor is read before the probe and carried along, so the fetch, the refusal and the verdict rest
 * on the same value. Errors pass upward unchanged, except that a stop during the probe or a failed
 * fetch comes back as cancelled.
 */
#include "flow/check_flow.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>

#include "artifacts/overlay.hpp"
#include "records/version.hpp"
#include "sync/scan.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Sets the record's cancel while the caller's stop is requested, for as long
// as it lives: the scan and the plan look at the cancel between files.
class CancelWhileStopped {
 public:
  // The callback holds `control` by reference, so the record must outlive this object. If the stop
  // was requested before construction, std::stop_callback runs the callback at once, so a late
  // start is still cancelled. Nothing here clears the flag again.
  CancelWhileStopped(std::stop_token stop, JobProgress& control)
      : callback_(std::move(stop), [&control] { control.cancel.store(true); }) {}

 private:
  // Its destructor unregisters the callback and waits for one running on another thread, so
  // `control` is not touched after this object is gone.
  std::stop_callback<std::function<void()>> callback_;
};

Result<CheckOutcome> judged(const std::optional<std::string>& floor, const ReleaseFigures& figures, bool has_work,
                            const Installed& installed, std::uint64_t plan_bytes) {
  CheckOutcome outcome;
  outcome.verdict = judge_folder(has_work, held_release(floor, installed), figures.version);
  outcome.release = figures;
  outcome.plan_bytes = plan_bytes;
  return outcome;
}

// Passes an empty Installed to the verdict, so for schema 1 the floor alone tells whether the
// folder holds a release: work without a floor is Install.
Result<CheckOutcome> check_schema1(const CheckRequest& request, const fs::path& folder,
                                   const std::optional<std::string>& floor, const Manifest& offered,
                                   const ReleaseFigures& figures, FlowObserver& observer) {
  // The files a translation put in place are its own, not the client's work.
  const OwnManifest own(offered, translation_paths(folder));
  // Built from the manifest without the translation's files, so the totals match what the scan
  // goes through.
  const auto control = check_record(own.get());
  observer.on_prepare(control);
  auto plan = plan_schema1_folder(folder, own.get(), observer, *control, request.stop);
  if (!plan) return fail(plan.error());
  return judged(floor, figures, !plan->tasks.empty(), Installed{}, plan->bytes);
}

Result<CheckOutcome> check_artifacts(const CheckRequest& request, const fs::path& folder,
                                     const std::optional<std::string>& floor, const ManifestV2& manifest,
                                     const ReleaseFigures& figures, FlowObserver& observer) {
  const auto control = std::make_shared<JobProgress>();
  observer.on_prepare(control);
  // Loaded once and used for both the plan and the verdict, so the two judge the same records.
  const Installed installed = load_installed_for(folder, manifest);
  auto plan = plan_artifacts_folder(folder, manifest, installed, *control, request.stop);
  if (!plan) return fail(plan.error());
  return judged(floor, figures, plan->has_work(), installed, plan->fetch.bytes);
}

}  // namespace

HeldRelease held_release(std::optional<std::string> floor, const Installed& installed) {
  HeldRelease held;
  held.version = std::move(floor);
  // One applied artifact is enough: a folder without a floor then still counts as installed.
  for (const auto& [name, artifact] : installed.artifacts) held.applied_artifact |= artifact.applied;
  return held;
}

// With work to do and version "1.2", a held "1.2" gives Repair and a held "1.1" gives Update. A
// folder with an applied artifact but no recorded version also gives Update, since an empty
// optional never equals a version.
Verdict judge_folder(bool has_work, const HeldRelease& held, std::string_view version) {
  if (!has_work) return Verdict::UpToDate;
  if (!held.installed()) return Verdict::Install;
  return held.version == version ? Verdict::Repair : Verdict::Update;
}

ReleaseFigures release_figures(const AnyManifest& manifest) {
  if (const auto* v1 = std::get_if<Manifest>(&manifest)) {
    return {v1->title, v1->version, v1->totals.files, v1->totals.bytes};
  }
  const auto& v2 = std::get<ManifestV2>(manifest);
  ReleaseFigures figures{v2.title, v2.version, v2.loose.size(), 0};
  for (const auto& artifact : v2.artifacts) {
    // A GRF artifact of 10 files beside 2 loose files counts 2 + 10 + 1 = 13.
    figures.files += artifact.files.size() + (artifact.role == ArtifactRole::Grf ? 1 : 0);
    figures.bytes += artifact.size;
  }
  for (const auto& loose : v2.loose) figures.bytes += loose.size;
  return figures;
}

Result<ProbedMirrors> probe_for_check(const CheckRequest& request) {
  ProbedMirrors probed{http_client(request.timings, request.ca_file).with_stop(request.stop), std::nullopt};
  probe_mirrors(request.mirrors, probed.client, request.product);
  // Must come before the mirrors are counted: a probe cut short could leave none reachable and
  // pass for Offline.
  if (request.stop.stop_requested()) return fail(EngineError::cancelled());
  if (reachable_mirrors(request.mirrors) == 0) {
    const bool answered = std::any_of(request.mirrors.begin(), request.mirrors.end(),
                                      [](const MirrorPtr& mirror) { return mirror->answered.load(); });
    probed.not_served = answered ? Verdict::Unpublished : Verdict::Offline;
  }
  return probed;
}

std::optional<std::string> last_seen_release(const fs::path& folder, std::string_view product) {
  AppState seen = load_app_state(folder);
  if (auto it = seen.last_versions.find(std::string(product)); it != seen.last_versions.end()) return it->second;
  return std::nullopt;
}

Status refuse_below_floor(const std::optional<std::string>& floor, std::string_view version, std::string_view suffix) {
  // Strictly below: an equal release passes, so a damaged folder can be repaired from the release
  // it already holds.
  if (floor && compare_versions(version, *floor) < 0) {
    return fail(EngineError::other(older_release_refusal(version, suffix)));
  }
  return {};
}

Result<FetchedManifest> fetch_for_floor(const HttpClient& client, const CheckRequest& request,
                                        const std::optional<std::string>& floor) {
  auto fetched = fetch_manifest(client, request.mirrors, request.product, request.keys, floor);
  // Whatever error a stopped fetch gives, the caller sees a cancellation. A fetch that succeeded
  // is kept even if the stop came meanwhile.
  if (!fetched && request.stop.stop_requested()) return fail(EngineError::cancelled());
  return fetched;
}

Result<OfferedRelease> offered_release(const CheckRequest& request) {
  OfferedRelease offered;
  if (request.folder) offered.floor = last_seen_release(*request.folder, request.product);
  auto probed = probe_for_check(request);
  if (!probed) return fail(probed.error());
  offered.not_served = probed->not_served;
  // A success without a release: callers must look at not_served before they dereference
  // `release`.
  if (offered.not_served) return offered;
  auto fetched = fetch_for_floor(probed->client, request, offered.floor);
  if (!fetched) return fail(fetched.error());
  // The release's payload comes from none of the mirrors behind it.
  for (const MirrorPtr& mirror : fetched->behind) mirror->behind.store(true);
  offered.release = std::move(*fetched);
  return offered;
}

Result<FetchedManifest> release_for_folder(const CheckRequest& request) {
  auto offered = offered_release(request);
  if (!offered) return fail(offered.error());
  if (offered->not_served) return fail(EngineError::other("no mirrors reachable"));
  // A reference into the manifest, so the check that uses it has to run before the release is
  // moved out below.
  const std::string& version = manifest_version(offered->release->manifest);
  if (Status taken = refuse_below_floor(offered->floor, version); !taken) return fail(taken.error());
  return std::move(*offered->release);
}

std::shared_ptr<JobProgress> check_record(const Manifest& manifest) {
  std::uint64_t bytes = 0;
  for (const FileEntry& entry : manifest.files) bytes += entry.size;
  return std::make_shared<JobProgress>(bytes, manifest.files.size());
}

Result<SyncPlan> plan_schema1_folder(const fs::path& folder, const Manifest& manifest, FlowObserver& observer,
                                     JobProgress& control, std::stop_token stop) {
  const CancelWhileStopped stopping(std::move(stop), control);
  const TransferSettings settings = observer.transfer_settings();
  Cache cache = load_cache(folder);
  auto scan = scan_files(folder, manifest, cache, &control.cancel, settings.workers, &control);
  if (!scan) return fail(scan.error());
  // Saved before planning, so the hashes survive a plan that fails or is cancelled. A failed scan
  // returns earlier and saves nothing.
  observer.save_hash_cache(cache, folder);
  auto plan = plan_v1(folder, manifest, *scan, &control.cancel);
  if (!plan) return fail(plan.error());
  // A cancel may arrive without making the plan fail, so the flag is read once more before the
  // plan is handed out. It also catches a cancel set directly on the record rather than through
  // `stop`.
  if (control.cancel.load()) return fail(EngineError::cancelled());
  return plan;
}

Result<ArtifactPlan> plan_artifacts_folder(const fs::path& folder, const ManifestV2& manifest,
                                           const Installed& installed, JobProgress& control, std::stop_token stop) {
  const CancelWhileStopped stopping(std::move(stop), control);
  auto plan = plan_v2(folder, manifest, installed, &control.cancel);
  if (!plan) return fail(plan.error());
  if (control.cancel.load()) return fail(EngineError::cancelled());
  // Done before the plan is returned, so the caller's has_work and byte count are read after the
  // translation's paths are dropped.
  drop_overlaid(*plan, overlaid_for(folder, manifest));
  return plan;
}

Result<CheckOutcome> check_folder(const CheckRequest& request, const std::optional<std::string>& floor,
                                  const FetchedManifest& release, FlowObserver& observer) {
  const ReleaseFigures figures = release_figures(release.manifest);
  // Returns before the floor is looked at, and leaves plan_bytes empty because nothing was
  // planned.
  if (!request.folder) return CheckOutcome{Verdict::Install, figures, std::nullopt};
  const fs::path& folder = *request.folder;
  // Refused before on_prepare and the scan, so no hashing is spent on a release that cannot be
  // taken.
  if (Status taken = refuse_below_floor(floor, figures.version); !taken) return fail(taken.error());
  if (const auto* v1 = std::get_if<Manifest>(&release.manifest)) {
    return check_schema1(request, folder, floor, *v1, figures, observer);
  }
  return check_artifacts(request, folder, floor, std::get<ManifestV2>(release.manifest), figures, observer);
}

Result<CheckOutcome> run_check_flow(const CheckRequest& request, FlowObserver& observer) {
  auto offered = offered_release(request);
  if (!offered) return fail(offered.error());
  // Here unserved mirrors are a successful outcome with a verdict, whereas release_for_folder
  // turns the same state into an error.
  if (offered->not_served) return CheckOutcome{*offered->not_served, std::nullopt, std::nullopt};
  return check_folder(request, offered->floor, *offered->release, observer);
}

}  // namespace qx
