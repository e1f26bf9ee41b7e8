#include "jobs/lang_job.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "artifacts/v2_apply.hpp"
#include "artifacts/v2_plan.hpp"
#include "artifacts/v2_run.hpp"
#include "core/app.hpp"
#include "gates/gate_deletion.hpp"
#include "gates/product_folders.hpp"
#include "jobs/phase_events.hpp"
#include "jobs/job_transfer.hpp"
#include "jobs/progress_ticker.hpp"
#include "net/http_client.hpp"
#include "net/manifest.hpp"
#include "net/mirrors.hpp"
#include "records/gate_state.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoClientText = "install the client first, then add the translation";

// Registers the job's progress under the channel so cancel_job, set_paused
// and set_mirror_excluded reach it.
std::shared_ptr<JobHandle> register_lang_job(App& app, const std::string& channel,
                                             std::shared_ptr<JobProgress> progress, const MirrorSet& mirrors) {
  auto handle = std::make_shared<JobHandle>();
  handle->ctl = std::move(progress);
  handle->mirrors = mirrors;
  auto jobs = app.state().jobs.lock();
  register_job(*jobs, channel, handle);
  return handle;
}

// After a run of one era, the other era's files that this release does not
// ship go, and so does that era's state folder. Failures are ignored: the
// new era is installed either way.
void clean_other_era(App& app, const fs::path& folder, const std::string& channel, const ManifestV2& manifest) {
  const std::string other = other_era(channel);
  std::uint64_t removed = 0;
  for (const std::string& path : stale_paths(folder, other, manifest)) remove_file_counted(folder, path, removed);
  if (removed > 0) app.log().append_line(fmt::format("lang: removed {} file(s) left by the previous era", removed));
  remove_channel_state(folder, other);
}

}  // namespace

std::string lang_channel(const std::optional<std::string>& variant) {
  if (variant && (*variant == kPreRenewalChannel || *variant == "prere")) return std::string(kPreRenewalChannel);
  return std::string(kRenewalChannel);
}

std::string other_era(std::string_view channel) {
  return std::string(channel == kRenewalChannel ? kPreRenewalChannel : kRenewalChannel);
}

nlohmann::json lang_phase_event(std::string_view phase) { return {{"kind", "phase"}, {"phase", phase}}; }

nlohmann::json lang_beat_event(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  return {{"done", done}, {"kind", "phase"}, {"phase", phase}, {"total", total}};
}

nlohmann::json lang_done_event(std::string_view version, const std::vector<std::string>& conflicts) {
  return {{"conflicts", conflicts}, {"kind", "done"}, {"version", version}};
}

nlohmann::json lang_error_event(std::string_view message) { return {{"kind", "error"}, {"message", message}}; }

nlohmann::json lang_beat(const JobProgress& progress) {
  if (progress.extracting.load()) {
    return lang_beat_event("extracting", progress.extract_done.load(), progress.extract_total.load());
  }
  return lang_beat_event("downloading", progress.done_bytes.load(), progress.total_bytes);
}

Result<LangOutcome> run_lang_install(App& app, const std::string& channel, const fs::path& folder,
                                     bool take_updates, std::stop_token stop) {
  HttpClient client = http_client();
  MirrorSet mirrors = build_mirror_list(app.state());
  probe_mirrors(mirrors, client, channel);
  if (reachable_mirrors(mirrors) == 0) return fail(EngineError::other("no mirrors reachable"));
  auto fetched = fetch_manifest(client, mirrors, channel, app.keys());
  if (!fetched) return fail(fetched.error());
  const auto* manifest = std::get_if<ManifestV2>(&fetched->manifest);
  if (manifest == nullptr) return fail(EngineError::other("translation manifest is not v2"));

  Installed installed = load_installed_for(folder, *manifest);
  auto plan = plan_v2(folder, *manifest, installed);
  if (!plan) return fail(plan.error());
  const WorkerCount workers = worker_count(app.state());
  const auto worker_total = static_cast<unsigned>(workers.workers);
  LangOutcome outcome{.version = manifest->version, .conflicts = {}};

  if (plan->has_work()) {
    app.emit(kLangEvent, lang_phase_event("downloading"));
    auto progress = std::make_shared<JobProgress>(plan->fetch.bytes, plan->fetch.tasks.size());
    register_lang_job(app, channel, progress, mirrors);
    Result<ApplyOutcome> applied;
    {
      CancelOnStop cancel_on_stop(stop, progress);
      ProgressTicker ticker(app, [&app, progress] { app.emit(kLangEvent, lang_beat(*progress)); });
      HttpClient transfer = transfer_client();
      applied = run_v2(std::move(*plan), worker_total, workers.whole_file_check, folder, *manifest, fetched->bytes,
                       mirrors, transfer, progress, installed, take_updates);
      ticker.stop();
    }
    refresh_taskbar_progress(app);
    if (!applied) return fail(applied.error());
    clean_other_era(app, folder, channel, *manifest);
    outcome.conflicts = std::move(applied->kept_paths);
    return outcome;
  }

  if (take_updates) {
    auto progress = std::make_shared<JobProgress>(0, 0);
    register_lang_job(app, channel, progress, mirrors);
    CancelOnStop cancel_on_stop(stop, progress);
    HttpClient transfer = transfer_client();
    auto taken = take_kept_updates(worker_total, workers.whole_file_check, folder, *manifest, mirrors, transfer,
                                   progress);
    if (!taken) return fail(taken.error());
  }
  return outcome;
}

void lang_install_job(App& app, BusyMark mark, const fs::path& folder, bool take_updates, std::stop_token stop) {
  const std::string channel = mark.product();
  Result<LangOutcome> outcome = fail(EngineError::other("not run"));
  run_job_then(
      std::move(mark),
      [&]() -> Status {
        outcome = run_lang_install(app, channel, folder, take_updates, std::move(stop));
        if (!outcome) return fail(outcome.error());
        return {};
      },
      [&](const Status& ended) {
        if (!ended) {
          app.emit(kLangEvent, lang_error_event(ended.error().display()));
          return;
        }
        app.emit(kLangEvent, lang_done_event(outcome->version, outcome->conflicts));
      });
}

Answer lang_install_command(App& app, const LangInstallArgs& args) {
  auto folder = product_folder(app.state(), "client");
  if (!folder) return Refusal{std::string(kNoClientText)};
  const std::string channel = lang_channel(args.variant);
  auto admitted = admit_job(app, channel, *folder);
  if (!admitted) return Refusal{admitted.error().display()};
  // Shared because a task must be copyable; the job takes the mark over when
  // it starts, and a task that never starts frees the channel as it goes.
  auto mark = std::make_shared<BusyMark>(std::move(*admitted));
  const bool take_updates = args.take_updates.value_or(false);
  Status started = app.tasks().spawn([&app, mark, folder = *folder, take_updates](std::stop_token stop) {
    lang_install_job(app, std::move(*mark), folder, take_updates, std::move(stop));
  });
  if (!started) return Refusal{started.error().display()};
  return nlohmann::json(nullptr);
}

}  // namespace qx
