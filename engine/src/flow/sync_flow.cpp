/*
 * Brings one folder to the offered release in a single blocking call. run_sync_flow gets the
 * release, takes the gate's lock and hands over to schema1_road or artifacts_road by the
 * manifest's type; the second branches again into run_artifacts or take_kept. One control record
 * is passed down through all of them, and TransferStep copies its cancel into the fresh record of
 * each transfer. Errors return at once as Result values, so a release is recorded only on paths
 * that end in an outcome.
 */
#include "flow/sync_flow.hpp"

#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "artifacts/overlay.hpp"
#include "artifacts/v2_apply.hpp"
#include "artifacts/v2_run.hpp"
#include "flow/check_flow.hpp"
#include "net/manifest.hpp"
#include "records/gate_lock.hpp"
#include "records/gate_state.hpp"
#include "sync/download.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Fills just the fields that both roads share. The file count and the path lists keep their
// defaults until the caller sets those that belong to its ending.
SyncOutcome ending(SyncEnding how, SyncRoad road, const std::string& title, const std::string& version) {
  SyncOutcome outcome;
  outcome.ending = how;
  outcome.road = road;
  outcome.title = title;
  outcome.version = version;
  return outcome;
}

// Called after the work on every successful path, because the recorded version is the floor a
// later sync or verify holds its offer to. Recorded any earlier, a run that then failed would
// leave the folder claiming a release it does not hold.
void record_release(const SyncRequest& request, const std::string& version) {
  (void)record_last_version(request.folder, request.product, version);
}

// The client's schema 1 release as the gate now holds it, for the judges of
// its files that run when the mirrors may offer another one.
void record_client_files(const SyncRequest& request, std::string_view bytes) {
  if (request.product != "client") return;
  const fs::path state = state_root(request.folder);
  // A copy that is missing or cannot be read counts as different, so it falls through to the save.
  if (auto copy = read_manifest_copy(state); copy && *copy == bytes) return;
  (void)save_manifest_copy(state, bytes);
}

// Takes two manifests: `offered` is the release as published and gives only the file count, while
// `manifest` lacks the translation's files and drives the plan, the download and the closing
// check. If 100 files are declared and a translation holds 3 of them, 97 are planned for and the
// outcome still says 100.
Result<SyncOutcome> schema1_road(const SyncRequest& request, const Manifest& offered, std::string_view bytes,
                                 const Manifest& manifest, SyncObserver& observer, JobProgress& control) {
  auto plan = plan_schema1_folder(request.folder, manifest, observer, control, request.stop);
  if (!plan) return fail(plan.error());
  observer.on_plan(*plan);
  const TransferSettings settings = observer.transfer_settings();

  SyncOutcome outcome = ending(SyncEnding::UpToDate, SyncRoad::Schema1, manifest.title, manifest.version);
  outcome.files = offered.totals.files;
  // Deletions are work too: a plan with no tasks but one path to delete goes on to download_all,
  // in a step that starts with 0 units.
  if (plan->tasks.empty() && plan->delete_paths.empty()) {
    // Done even with nothing to move, so a copy that was lost or belongs to another release is put
    // right by an idle sync.
    record_client_files(request, bytes);
    record_release(request, manifest.version);
    return outcome;
  }

  Status downloaded;
  {
    // The braces end the step, and with it fire on_transfer_end, before the result is read. The
    // closing check therefore runs outside any transfer and watches the cancel flag of `control`,
    // not that of the step's record.
    TransferStep step(observer, control, TransferKind::Download, plan->bytes, plan->tasks.size());
    HttpClient client = transfer_client(request.timings, request.ca_file).with_stop(request.stop);
    downloaded = download_all(*plan, request.folder, manifest.product, settings.workers, settings.whole_file_check,
                              client, request.mirrors, step.progress(), manifest.segment_size);
  }
  if (!downloaded) return fail(downloaded.error());
  // Complete only with every file of the release in place, whoever removed
  // or changed one while the run went on.
  if (auto closing = check_release_in_place(request.folder, manifest, *plan, InPlace::ByCache, &control.cancel);
      !closing) {
    return fail(closing.error());
  }

  (void)refresh_hash_cache(request.folder, manifest, *plan);
  // Waits for the closing check, so the kept copy does not move on to a release whose files turned
  // out to be incomplete.
  record_client_files(request, bytes);
  record_release(request, manifest.version);
  outcome.ending = SyncEnding::Complete;
  return outcome;
}

// Owns `plan` by value because run_v2 consumes it; `installed` stays with the caller and is passed
// on by reference.
Result<SyncOutcome> run_artifacts(const SyncRequest& request, const ManifestV2& manifest, const std::string& bytes,
                                  ArtifactPlan plan, Installed& installed, SyncObserver& observer,
                                  const JobProgress& control) {
  const TransferSettings settings = observer.transfer_settings();
  // Asked before the TransferStep exists, so an error here ends the run without a start or end
  // hook for a transfer.
  const auto base_files = observer.base_files(manifest);
  if (!base_files) return fail(base_files.error());
  Result<ApplyOutcome> applied;
  {
    // Reads the totals while `plan` is still whole; the run_v2 call below moves it away.
    TransferStep step(observer, control, TransferKind::Artifacts, plan.fetch.bytes, plan.fetch.tasks.size());
    HttpClient client = transfer_client(request.timings, request.ca_file).with_stop(request.stop);
    applied = run_v2(std::move(plan), settings.workers, settings.whole_file_check, request.folder, manifest, bytes,
                     request.mirrors, client, step.progress(), installed, request.take_updates, *base_files);
  }
  if (!applied) return fail(applied.error());

  observer.on_applied(manifest);
  record_release(request, manifest.version);
  SyncOutcome outcome = ending(SyncEnding::Complete, SyncRoad::Artifacts, manifest.title, manifest.version);
  outcome.kept_paths = std::move(applied->kept_paths);
  outcome.backed_up_paths = std::move(applied->backed_up_paths);
  outcome.left_out_paths = std::move(applied->left_out_paths);
  return outcome;
}

// Reached only when the plan has no work. A sync that has work and take_updates set passes that
// flag to run_v2 instead, and so ends as Complete, not as Taken.
Result<SyncOutcome> take_kept(const SyncRequest& request, const ManifestV2& manifest, SyncObserver& observer,
                              const JobProgress& control) {
  const auto base_files = observer.base_files(manifest);
  if (!base_files) return fail(base_files.error());
  Result<std::vector<std::string>> taken;
  {
    TransferStep step(observer, control, TransferKind::TakeKept, 0, 0);
    HttpClient client = transfer_client(request.timings, request.ca_file).with_stop(request.stop);
    const TransferSettings settings = observer.transfer_settings();
    taken = take_kept_updates(settings.workers, settings.whole_file_check, request.folder, manifest,
                              request.mirrors, client, step.progress(), *base_files);
  }
  if (!taken) return fail(taken.error());

  record_release(request, manifest.version);
  SyncOutcome outcome = ending(SyncEnding::Taken, SyncRoad::Artifacts, manifest.title, manifest.version);
  outcome.taken_paths = std::move(*taken);
  return outcome;
}

Result<SyncOutcome> artifacts_road(const SyncRequest& request, const ManifestV2& manifest, const std::string& bytes,
                                   SyncObserver& observer, JobProgress& control) {
  adopt_root_manifest_copy(request.folder, manifest);
  Installed installed = load_installed_for(request.folder, manifest);
  auto plan = plan_artifacts_folder(request.folder, manifest, installed, control, request.stop);
  if (!plan) return fail(plan.error());
  observer.on_plan(*plan);
  // Gives the plan away for good: this branch returns, and nothing below reads `plan` again.
  if (plan->has_work()) return run_artifacts(request, manifest, bytes, std::move(*plan), installed, observer, control);
  observer.on_current(manifest);
  if (request.take_updates) return take_kept(request, manifest, observer, control);
  // A crash after the last installed record can leave the copy behind; the
  // next release judges files against it, so it is mended here (a failure is
  // left for the next run).
  (void)refresh_manifest_copy(request.folder, manifest, bytes);
  record_release(request, manifest.version);
  return ending(SyncEnding::UpToDate, SyncRoad::Artifacts, manifest.title, manifest.version);
}

}  // namespace

Result<SyncOutcome> run_sync_flow(const SyncRequest& request, SyncObserver& observer) {
  auto offered = offered_release(check_request_of(request));
  if (!offered) return fail(offered.error());
  // Has to come before `release` is dereferenced, since an offer that was not served is ruled out
  // only here.
  if (offered->not_served) return fail(EngineError::other("no mirrors reachable"));
  // `fetched`, `version` and `v1` all refer into `offered`, which must stay alive and unmoved
  // until the chosen road has returned.
  const FetchedManifest& fetched = *offered->release;
  observer.on_offered(manifest_version(fetched.manifest));
  if (!request.schema1_refusal.empty() && std::holds_alternative<Manifest>(fetched.manifest)) {
    return fail(EngineError::other(request.schema1_refusal));
  }
  const std::string& version = manifest_version(fetched.manifest);
  // The files a translation put in place are its own: not scanned, fetched,
  // removed or recorded in the hash cache here.
  const auto* v1 = std::get_if<Manifest>(&fetched.manifest);
  // Filled for schema 1 only, so it also serves as the switch for the kind of control record and,
  // at the end, for the road.
  std::optional<OwnManifest> own;
  if (v1 != nullptr) own.emplace(*v1, translation_paths(request.folder));
  const auto control = own ? check_record(own->get()) : std::make_shared<JobProgress>();
  observer.on_prepare(control);
  observer.on_checking(version);

  std::error_code error;
  // A folder that already exists leaves `error` clear, and a real failure arrives there instead of
  // as an exception. This must precede begin_gate_run, which needs the folder in order to lock it.
  fs::create_directories(request.folder, error);
  if (error) return fail(EngineError::other(io_error(request.folder, error).text()));
  auto gate_lock = begin_gate_run(request.folder, names_release_file(fetched.manifest));
  if (!gate_lock) return fail(gate_lock.error());
  // Read again under the lock: another program may have synced a newer
  // release since the fetch.
  if (Status taken = refuse_below_floor(last_seen_release(request.folder, request.product), version); !taken) {
    // For example, if 1.3 was fetched and another program recorded 1.4 before the lock was taken,
    // the run stops here, before either road has planned or moved anything.
    return fail(taken.error());
  }

  if (own) return schema1_road(request, *v1, fetched.bytes, own->get(), observer, *control);
  return artifacts_road(request, std::get<ManifestV2>(fetched.manifest), fetched.bytes, observer, *control);
}

}  // namespace qx
