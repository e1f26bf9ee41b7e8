/*
 * Checks a folder against the offered release and repairs what differs, in one blocking call.
 * run_verify_flow gets the release, hands out the control record, takes the gate's lock and picks
 * verify_schema1 or verify_deep by the manifest's type. Both hold the release to the folder's
 * floor, inspect what is there and turn the findings into a plan. A plan that asks for no repair
 * ends as AllVerified; otherwise the repair runs inside a TransferStep and ends as Repaired.
 */
#include "flow/verify_flow.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "artifacts/deep_verify.hpp"
#include "artifacts/overlay.hpp"
#include "artifacts/v2_run.hpp"
#include "flow/check_flow.hpp"
#include "net/manifest.hpp"
#include "records/gate_lock.hpp"
#include "records/gate_state.hpp"
#include "sync/download.hpp"
#include "sync/verify.hpp"

namespace qx {

namespace {

// The braces fill VerifyOutcome by position, so these four arguments have to follow the order of
// its members.
VerifyOutcome ending(VerifyEnding how, VerifyRoad road, const std::string& title, const std::string& version) {
  return VerifyOutcome{how, road, title, version};
}

// A release older than the last one seen is never used to "repair": a
// replayed older signed manifest would turn the files back.
Status refuse_backward(const VerifyRequest& request, const std::string& version) {
  // With 1.4 last seen and 1.3 offered, the verify fails before any file is judged. The last
  // argument is wording for the refusal, which the sync flow leaves out.
  return refuse_below_floor(last_seen_release(request.folder, request.product), version, " to repair backward");
}

// `manifest` is the offered one without the files a translation put in
// place: those are the translation's, not damage.
Result<VerifyOutcome> verify_schema1(const VerifyRequest& request, const Manifest& offered, const Manifest& manifest,
                                     VerifyObserver& observer, JobProgress& control) {
  // Reported before the floor is checked, so the caller hears of the road even when the release is
  // then refused. The count is that of the whole release, including files a translation holds.
  observer.on_verifying(VerifyRoad::Files, offered.totals.files);
  if (auto refused = refuse_backward(request, offered.version); !refused) return fail(refused.error());
  const TransferSettings settings = observer.transfer_settings();
  auto plan = verify_files(request.folder, manifest, &control.cancel, settings.workers, &control);
  if (!plan) return fail(plan.error());
  // Catches a cancel that came too late for verify_files to act on. Without it, such a run could
  // go on to download or be reported as AllVerified.
  if (control.cancel.load()) return fail(EngineError::cancelled());
  observer.on_plan(*plan);
  // Only tasks decide here, whereas the sync road also looks at delete_paths.
  if (plan->tasks.empty()) return ending(VerifyEnding::AllVerified, VerifyRoad::Files, manifest.title, manifest.version);

  Status downloaded;
  {
    // The totals cover the repair alone: with 2 damaged files among 100, giving 2 tasks, the
    // record starts at 2 units. The step closes with the braces, before the closing check.
    TransferStep step(observer, control, TransferKind::Download, plan->bytes, plan->tasks.size());
    HttpClient client = transfer_client(request.timings, request.ca_file).with_stop(request.stop);
    downloaded = download_all(*plan, request.folder, manifest.product, settings.workers, settings.whole_file_check,
                              client, request.mirrors, step.progress(), manifest.segment_size);
  }
  if (!downloaded) return fail(downloaded.error());
  // Repaired only with every file of the release in place, whoever removed
  // one while the repair went on.
  if (auto closing = check_release_in_place(request.folder, manifest, *plan, InPlace::BySize, &control.cancel);
      !closing) {
    return fail(closing.error());
  }
  (void)refresh_hash_cache(request.folder, manifest, *plan);
  return ending(VerifyEnding::Repaired, VerifyRoad::Files, manifest.title, manifest.version);
}

Result<VerifyOutcome> verify_deep(const VerifyRequest& request, const ManifestV2& manifest, const std::string& bytes,
                                  VerifyObserver& observer, const JobProgress& control) {
  // The 0 stands where the schema 1 road passes its file count.
  observer.on_verifying(VerifyRoad::Deep, 0);
  // Placed ahead of adopt_root_manifest_copy and the inspection, so a refused release gets no
  // further into the gate's records.
  if (auto refused = refuse_backward(request, manifest.version); !refused) return fail(refused.error());
  adopt_root_manifest_copy(request.folder, manifest);
  Installed installed = load_installed_for(request.folder, manifest);
  // Works in two stages: inspect_gate only gathers findings, and deep_repair_plan turns them into
  // something run_v2 can carry out. The cancel flag is handed to the first stage alone, hence the
  // separate check after the second.
  auto found = inspect_gate(request.folder, manifest, installed, &control.cancel);
  if (!found) return fail(found.error());
  auto plan = deep_repair_plan(request.folder, manifest, *found);
  if (!plan) return fail(plan.error());
  if (control.cancel.load()) return fail(EngineError::cancelled());
  observer.on_plan(*plan);
  // Returning here skips transfer_settings and the TransferStep, so a gate that needs no repair
  // triggers no transfer hooks.
  if (!deep_repair_needed(*plan)) {
    return ending(VerifyEnding::AllVerified, VerifyRoad::Deep, manifest.title, manifest.version);
  }

  const TransferSettings settings = observer.transfer_settings();
  Result<ApplyOutcome> applied;
  {
    // Takes the totals from `plan` before run_v2 is given its contents; after that call `plan`
    // must not be read.
    TransferStep step(observer, control, TransferKind::Artifacts, plan->fetch.bytes, plan->fetch.tasks.size());
    HttpClient client = transfer_client(request.timings, request.ca_file).with_stop(request.stop);
    // Take updates on: a customised file of a re-extracted pack is replaced
    // and the player's version kept as "<file>.bak".
    applied = run_v2(std::move(*plan), settings.workers, settings.whole_file_check, request.folder, manifest, bytes,
                     request.mirrors, client, step.progress(), installed, true);
  }
  if (!applied) return fail(applied.error());
  // The path lists in `applied` are not passed on: the outcome carries just the ending, the road,
  // the title and the version.
  return ending(VerifyEnding::Repaired, VerifyRoad::Deep, manifest.title, manifest.version);
}

}  // namespace

Result<VerifyOutcome> run_verify_flow(const VerifyRequest& request, VerifyObserver& observer) {
  auto offered = offered_release(check_request_of(request));
  if (!offered) return fail(offered.error());
  if (offered->not_served) return fail(EngineError::other("no mirrors reachable"));
  const FetchedManifest& fetched = *offered->release;
  observer.on_offered(manifest_version(fetched.manifest));
  // A schema 1 check counts its files into the job's record as it reads them.
  const auto* v1 = std::get_if<Manifest>(&fetched.manifest);
  std::optional<OwnManifest> own;
  if (v1 != nullptr) own.emplace(*v1, translation_paths(request.folder));
  const auto control = own ? check_record(own->get()) : std::make_shared<JobProgress>();
  // Comes before the lock is requested, so a caller can already hold the record when the run fails
  // because the gate is in use.
  observer.on_prepare(control);
  auto gate_lock = begin_gate_run(request.folder, names_release_file(fetched.manifest));
  if (!gate_lock) return fail(gate_lock.error());

  // `own` is set exactly when `v1` is not null, so this test also covers the dereference of `v1`.
  if (own) return verify_schema1(request, *v1, own->get(), observer, *control);
  return verify_deep(request, std::get<ManifestV2>(fetched.manifest), fetched.bytes, observer, *control);
}

}  // namespace qx
