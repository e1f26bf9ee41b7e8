#include "jobs/lang_job.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "artifacts/era_leftovers.hpp"
#include "artifacts/overlay.hpp"
#include "core/app.hpp"
#include "flow/check_flow.hpp"
#include "flow/sync_flow.hpp"
#include "gates/gate_deletion.hpp"
#include "jobs/instance_list.hpp"
#include "gates/product_folders.hpp"
#include "jobs/flow_job.hpp"
#include "jobs/phase_events.hpp"
#include "jobs/progress_ticker.hpp"
#include "net/http_client.hpp"
#include "net/manifest.hpp"
#include "records/gate_state.hpp"
#include "records/translation_eras.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoClientText = "install the client first, then add the translation";
constexpr std::string_view kUpdateClientText = "update the client first, then add the translation";

// After a run of one era, the other era's files that this release does not
// ship go (era_switch_removals: only the old era's own paths, never one the
// client lists, none while the client's files are not known), what an ended
// run of either era left goes (remove_era_run_leftovers), and so does the
// other era's state folder. Failures are ignored: the new era is installed
// either way.
void clean_other_era(App& app, const fs::path& folder, const std::string& channel, const ManifestV2& manifest,
                     const std::optional<ReleaseFiles>& client_files) {
  const std::string other = other_era(channel);
  remove_era_run_leftovers(folder, manifest, era_copy(folder, other), client_files.value_or(ReleaseFiles{}));
  const EraRemovals stale = era_switch_removals(folder, other, manifest, client_files);
  if (stale.held_back) {
    app.log().append_line("lang: the client's file list is not known; the previous era's files were left");
  }
  std::uint64_t removed = 0;
  for (const std::string& path : stale.paths) remove_file_counted(folder, path, removed);
  if (removed > 0) app.log().append_line(fmt::format("lang: removed {} file(s) left by the previous era", removed));
  remove_channel_state(folder, other);
}

// The client's files as its signed release lists them (release_file_digests),
// the release taken as the client's status takes it (release_for_folder);
// empty, with a log line, when no mirror gives a release that verifies.
ArtifactFileMap fetch_client_files(App& app, const fs::path& folder, const std::stop_token& stop) {
  auto fetched = release_for_folder(app_check_request(app, "client", folder, stop));
  if (!fetched) {
    app.log().append_line(fmt::format("lang: the client's file list could not be read: {}", fetched.error().display()));
    return {};
  }
  return release_file_digests(fetched->manifest);
}

// The client's files the translation lays over: those of the release the
// gate records (recorded_client_files: a file holding them is the client's
// even while the mirrors offer a newer release), then those of the release
// the mirrors offer. None when the gate records a client release but not its
// list (synced by an older build): no file there can be told from the
// player's. With neither record nor list (no client synced here, and none
// offered), empty: every file that differs from the translation is then
// judged as the player's, and nothing is lost.
std::optional<ReleaseFiles> client_releases(App& app, const fs::path& folder, const std::stop_token& stop) {
  ReleaseFiles releases;
  if (auto recorded = recorded_client_files(folder)) {
    releases.push_back(std::move(*recorded));
  } else if (last_seen_release(folder, "client")) {
    return std::nullopt;
  }
  if (auto offered = fetch_client_files(app, folder, stop); !offered.empty()) releases.push_back(std::move(offered));
  return releases;
}

// A finished switch removes the old era's records, so both eras recorded in
// the gate means a switch the process ended part-way, in either direction:
// this era's files may be partly the other's. This era's artifacts are then
// recorded as not applied, so the run lays them again (the other era's files
// known by its copy, replaced without a conflict) and afterwards removes the
// other era. Failures are ignored: the run then goes as planned.
void undo_interrupted_switch(const fs::path& folder, const std::string& channel) {
  auto other_dir = channel_state_dir(folder, other_era(channel));
  auto own_dir = channel_state_dir(folder, channel);
  if (!other_dir || !own_dir) return;
  if (load_installed(*other_dir).artifacts.empty()) return;
  for (const auto& [name, state] : load_installed(*own_dir).artifacts) {
    if (state.applied) (void)record_artifact_state(*own_dir, name, state.version, false);
  }
}

// The translation's side of the engine's artifact flow: no phase of the
// shared phase map, only "qx://lang"; the job registered under its channel
// from the plan on; around the run the "downloading" event, the channel's
// registration, the ticker of lang_beat and, after it, the taskbar refresh;
// around taking the kept updates only the registration; after a successful
// run the other era cleaned up. One per run, on the job's thread.
class LangObserver final : public SyncObserver {
 public:
  LangObserver(App& app, const std::string& channel, const fs::path& folder, MirrorSet mirrors, std::stop_token stop)
      : job_(app, channel, std::move(mirrors), std::move(stop)), folder_(folder) {}

  void on_prepare(const std::shared_ptr<JobProgress>& control) override { job_.register_record(control); }

  TransferSettings transfer_settings() override { return job_.settings(); }

  void on_transfer_start(TransferKind kind, const std::shared_ptr<JobProgress>& progress) override {
    App& app = job_.app();
    const bool run = kind != TransferKind::TakeKept;
    if (run) app.emit(kLangEvent, lang_phase_event("downloading"));
    job_.register_record(progress);
    if (run) {
      ticker_.emplace(app, [&app, progress, beats = LangBeats()]() mutable {
        app.emit(kLangEvent, beats.next(*progress));
      });
    }
    ticking_ = run;
  }

  void on_transfer_end() override {
    ticker_.reset();
    if (ticking_) refresh_taskbar_progress(job_.app());
  }

  // The client's own bytes are not the player's edits; a gate whose client
  // files are not known is refused before anything moves.
  Result<ReleaseFiles> base_files(const ManifestV2& /*manifest*/) override {
    if (!client_files()) return fail(EngineError::other(std::string(kUpdateClientText)));
    return *client_files();
  }

  void on_applied(const ManifestV2& manifest) override {
    clean_other_era(job_.app(), folder_, job_.product(), manifest, client_files());
  }

  // An era switch stopped after the new era was in place but before the old
  // one was cleaned up (the process ended) leaves the old era's state folder:
  // the next run, finding the new era current, finishes the switch.
  void on_current(const ManifestV2& manifest) override {
    std::error_code ec;
    if (fs::exists(state_root(folder_) / other_era(job_.product()), ec)) {
      clean_other_era(job_.app(), folder_, job_.product(), manifest, client_files());
    } else {
      remove_era_run_leftovers(folder_, manifest, std::nullopt, ReleaseFiles{});
    }
  }

 private:
  // Read and fetched once, at first use (client_releases).
  const std::optional<ReleaseFiles>& client_files() {
    if (!client_files_) client_files_.emplace(client_releases(job_.app(), folder_, job_.stop()));
    return *client_files_;
  }

  FlowJobControl job_;
  const fs::path& folder_;
  std::optional<ProgressTicker> ticker_;
  bool ticking_ = false;
  std::optional<std::optional<ReleaseFiles>> client_files_;  // engaged once read
};

}  // namespace

std::string lang_channel(const std::optional<std::string>& variant) {
  return std::string(era_of_variant(variant).channel);
}

std::string other_era(std::string_view channel) {
  return std::string(other_era_channel(channel).value_or(kRenewal.channel));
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
  return lang_beat_event("downloading", progress.reported_done_bytes(), progress.total_bytes);
}

nlohmann::json LangBeats::next(const JobProgress& progress) {
  if (progress.extracting.load()) extraction_begun_ = true;
  if (!extraction_begun_) return lang_beat(progress);
  return lang_beat_event("extracting", progress.extract_done.load(), progress.extract_total.load());
}

Result<LangOutcome> run_lang_install(App& app, const std::string& channel, const fs::path& folder,
                                     bool take_updates, std::stop_token stop) {
  undo_interrupted_switch(folder, channel);
  SyncRequest request = app_sync_request(app, channel, folder, take_updates, stop, "translation manifest is not v2");
  LangObserver observer(app, channel, folder, request.mirrors, std::move(stop));
  auto outcome = run_sync_flow(request, observer);
  if (!outcome) return fail(outcome.error());
  LangOutcome done{.version = outcome->version, .conflicts = {}};
  if (outcome->ending == SyncEnding::Complete) done.conflicts = std::move(outcome->kept_paths);
  return done;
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
  // Both eras write the same folders: one translation job at a time.
  auto admitted = admit_job(app, channel, *folder, kTranslationChannels);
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
