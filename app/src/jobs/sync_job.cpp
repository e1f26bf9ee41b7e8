#include "jobs/sync_job.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/app.hpp"
#include "sync/download.hpp"
#include "gates/gate_commands.hpp"
#include "records/gate_state.hpp"
#include "net/manifest.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/phase_events.hpp"
#include "sync/plan.hpp"
#include "gates/product_folders.hpp"
#include "jobs/progress_ticker.hpp"
#include "sync/scan.hpp"
#include "artifacts/v2_apply.hpp"
#include "artifacts/v2_plan.hpp"
#include "artifacts/v2_run.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// What one run shares between its steps.
struct SyncRun {
  App& app;
  const std::string& product;
  const fs::path& folder;
  std::stop_token stop;
  MirrorSet mirrors;
};

// Cancels the registered job's transfers when the job's thread is asked to
// stop (the program is shutting down).
class CancelOnStop {
 public:
  CancelOnStop(std::stop_token stop, std::shared_ptr<JobProgress> ctl)
      : callback_(std::move(stop), [ctl = std::move(ctl)] { ctl->cancel.store(true); }) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

// Builds the job's progress record and handle and registers them under the
// job lock.
std::shared_ptr<JobHandle> register_run(SyncRun& run, std::uint64_t bytes, std::uint64_t units) {
  auto handle = std::make_shared<JobHandle>();
  handle->ctl = std::make_shared<JobProgress>(bytes, units);
  handle->mirrors = run.mirrors;
  {
    auto jobs = run.app.state().jobs.lock();
    register_job(*jobs, run.product, handle);
  }
  return handle;
}

void record_release(SyncRun& run, const std::string& version) {
  (void)record_last_version(run.folder, run.product, version);
}

std::string release_text(std::string_view title, std::string_view version) {
  return fmt::format("{} · release {}", title, version);
}

Status schema1_road(SyncRun& run, const Manifest& manifest) {
  Cache cache = load_cache(run.folder);
  auto scan = scan_files(run.folder, manifest, cache);
  if (!scan) return fail(scan.error());
  (void)save_cache(cache, run.folder);
  auto plan = plan_v1(run.folder, manifest, *scan);
  if (!plan) return fail(plan.error());

  if (plan->tasks.empty() && plan->delete_paths.empty()) {
    record_release(run, manifest.version);
    set_phase(run.app, run.product, "uptodate", release_text(manifest.title, manifest.version));
    return {};
  }

  WorkerCount workers = worker_count(run.app.state());
  auto handle = register_run(run, plan->bytes, plan->tasks.size());
  CancelOnStop cancel_on_stop(run.stop, handle->ctl);
  set_phase(run.app, run.product, "downloading", "");
  Status downloaded;
  {
    ProgressTicker ticker(run.app, run.product, handle);
    HttpClient client = transfer_client();
    downloaded = download_all(*plan, run.folder, manifest.product, static_cast<unsigned>(workers.workers),
                              workers.whole_file_check, client, run.mirrors, handle->ctl, manifest.segment_size);
    ticker.stop();
  }
  if (!downloaded) return downloaded;

  (void)refresh_hash_cache(run.folder, manifest);
  record_release(run, manifest.version);
  set_phase(run.app, run.product, "complete", release_text(manifest.title, manifest.version));
  send_notification(run.app, kNotificationTitle,
                    fmt::format("{} is ready · all {} files verified", manifest.title, manifest.totals.files));
  return {};
}

Status run_artifacts(SyncRun& run, const ManifestV2& manifest, const std::string& bytes, ArtifactPlan plan,
                     Installed& installed, bool take_updates) {
  WorkerCount workers = worker_count(run.app.state());
  auto handle = register_run(run, plan.fetch.bytes, plan.fetch.tasks.size());
  CancelOnStop cancel_on_stop(run.stop, handle->ctl);
  set_phase(run.app, run.product, "downloading", "");
  Result<ApplyOutcome> outcome;
  {
    ProgressTicker ticker(run.app, run.product, handle);
    HttpClient client = transfer_client();
    outcome = run_v2(std::move(plan), static_cast<unsigned>(workers.workers), workers.whole_file_check, run.folder,
                     manifest, bytes, run.mirrors, client, handle->ctl, installed, take_updates);
    ticker.stop();
  }
  if (!outcome) return fail(outcome.error());

  record_release(run, manifest.version);
  const auto& kept = outcome->kept_paths;
  std::string message = kept.empty() ? release_text(manifest.title, manifest.version)
                                     : fmt::format("{} · release {} · {} customized file(s) kept", manifest.title,
                                                   manifest.version, kept.size());
  set_phase(run.app, run.product, "complete", message, nlohmann::json{{"conflicts", kept}});
  send_notification(run.app, kNotificationTitle, fmt::format("{} is ready", manifest.title));
  return {};
}

Status take_kept(SyncRun& run, const ManifestV2& manifest) {
  auto handle = register_run(run, 0, 0);
  CancelOnStop cancel_on_stop(run.stop, handle->ctl);
  set_phase(run.app, run.product, "downloading", "taking the updates you kept");
  Result<std::vector<std::string>> taken;
  {
    ProgressTicker ticker(run.app, run.product, handle);
    HttpClient client = transfer_client();
    WorkerCount workers = worker_count(run.app.state());
    taken = take_kept_updates(static_cast<unsigned>(workers.workers), workers.whole_file_check, run.folder, manifest,
                              run.mirrors, client, handle->ctl);
    ticker.stop();
  }
  if (!taken) return fail(taken.error());

  record_release(run, manifest.version);
  std::string message = taken->empty()
                            ? fmt::format("{} · release {} · already current", manifest.title, manifest.version)
                            : fmt::format("{} · took {} update(s) · your versions saved as .bak", manifest.title,
                                          taken->size());
  set_phase(run.app, run.product, "complete", message);
  send_notification(run.app, kNotificationTitle, fmt::format("{} · updates taken", manifest.title));
  return {};
}

Status artifacts_road(SyncRun& run, const ManifestV2& manifest, const std::string& bytes, bool take_updates) {
  Installed installed = load_installed_for(run.folder, manifest);
  auto plan = plan_v2(run.folder, manifest, installed);
  if (!plan) return fail(plan.error());
  if (plan->has_work()) return run_artifacts(run, manifest, bytes, std::move(*plan), installed, take_updates);
  if (take_updates) return take_kept(run, manifest);
  record_release(run, manifest.version);
  set_phase(run.app, run.product, "uptodate", release_text(manifest.title, manifest.version));
  return {};
}

}  // namespace

Status run_sync(App& app, const std::string& product, const fs::path& folder, bool take_updates,
                std::stop_token stop) {
  HttpClient client = http_client();
  SyncRun run{app, product, folder, std::move(stop), build_mirror_list(app.state())};
  probe_mirrors(run.mirrors, client, product);
  if (reachable_mirrors(run.mirrors) == 0) return fail(EngineError::other("no mirrors reachable"));

  // A mirror that offers an older release than the last one seen fails on
  // its own, so one lagging mirror does not stop the sync.
  AppState seen = load_app_state(folder);
  std::optional<std::string> min_version;
  if (auto it = seen.last_versions.find(product); it != seen.last_versions.end()) min_version = it->second;
  auto fetched = fetch_manifest(client, run.mirrors, product, app.keys(), min_version);
  if (!fetched) return fail(fetched.error());
  const std::string& version = manifest_version(fetched->manifest);

  set_phase(app, product, "checking",
            fmt::format("comparing local files against manifest {} · signature ✓", version));

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(EngineError::other(io_error(folder, error).text()));
  if (is_older_than_seen(load_app_state(folder), product, version)) {
    return fail(EngineError::other(
        fmt::format("mirror offered {} which is OLDER than the last seen release; refusing{}", version, "")));
  }

  if (const auto* v1 = std::get_if<Manifest>(&fetched->manifest)) return schema1_road(run, *v1);
  return artifacts_road(run, std::get<ManifestV2>(fetched->manifest), fetched->bytes, take_updates);
}

void sync_job(App& app, BusyMark mark, const fs::path& folder, bool take_updates, std::stop_token stop) {
  const std::string product = mark.product();
  run_job(app, std::move(mark), [&] { return run_sync(app, product, folder, take_updates, std::move(stop)); });
}

Answer start_sync_command(App& app, const StartSyncArgs& args) {
  if (auto valid = check_product_key(args.product); !valid) return Refusal{valid.error().display()};
  auto folder = product_folder(app.state(), args.product);
  if (!folder) return Refusal{require_folder_error(app.state(), args.product)};
  auto admitted = admit_job(app, args.product, *folder);
  if (!admitted) return Refusal{admitted.error().display()};
  // Shared because a task must be copyable; the job takes the mark over when
  // it starts, and a task that never starts frees the product as it goes.
  auto mark = std::make_shared<BusyMark>(std::move(*admitted));
  bool take_updates = args.take_updates.value_or(false);
  Status started = app.tasks().spawn([&app, mark, folder = *folder, take_updates](std::stop_token stop) {
    sync_job(app, std::move(*mark), folder, take_updates, std::move(stop));
  });
  if (!started) return Refusal{started.error().display()};
  return nlohmann::json(nullptr);
}

}  // namespace qx
