#include "jobs/sync_job.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "flow/sync_flow.hpp"
#include "gates/gate_commands.hpp"
#include "jobs/job_frame.hpp"
#include "gates/product_folders.hpp"
#include "jobs/phase_events.hpp"
#include "jobs/progress_ticker.hpp"
#include "net/manifest.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// The job's side of the engine's sync: the phase events, the worker settings,
// the job's registration from the scan on, and around each transfer its
// registration, its ticker and the cancel on shut-down. One per run, on the job's thread.
class JobObserver final : public SyncObserver {
 public:
  JobObserver(App& app, const std::string& product, MirrorSet mirrors, std::stop_token stop)
      : app_(app), product_(product), mirrors_(std::move(mirrors)), stop_(std::move(stop)) {}

  void on_checking(std::string_view version) override {
    set_phase(app_, product_, Phase::Checking,
              fmt::format("comparing local files against manifest {} · signature ✓", version));
  }

  // Registered before the scan, so cancel_job and the shut-down reach a job
  // that is still hashing.
  void on_prepare(const std::shared_ptr<JobProgress>& control) override {
    auto handle = std::make_shared<JobHandle>();
    handle->ctl = control;
    handle->mirrors = mirrors_;
    {
      auto jobs = app_.state().jobs.lock();
      register_job(*jobs, product_, std::move(handle));
    }
    cancel_on_prepare_.emplace(stop_, control);
  }

  TransferSettings transfer_settings() override {
    WorkerCount workers = worker_count(app_.state());
    return {static_cast<unsigned>(workers.workers), workers.whole_file_check};
  }

  void on_transfer_start(TransferKind kind, const std::shared_ptr<JobProgress>& progress) override {
    auto handle = std::make_shared<JobHandle>();
    handle->ctl = progress;
    handle->mirrors = mirrors_;
    {
      auto jobs = app_.state().jobs.lock();
      register_job(*jobs, product_, handle);
    }
    cancel_on_stop_.emplace(stop_, progress);
    set_phase(app_, product_, Phase::Downloading,
              kind == TransferKind::TakeKept ? "taking the updates you kept" : "");
    ticker_.emplace(app_, product_, std::move(handle));
  }

  void on_transfer_end() override {
    ticker_.reset();
    cancel_on_stop_.reset();
  }

 private:
  App& app_;
  const std::string& product_;
  MirrorSet mirrors_;
  std::stop_token stop_;
  std::optional<CancelOnStop> cancel_on_prepare_;
  std::optional<CancelOnStop> cancel_on_stop_;
  std::optional<ProgressTicker> ticker_;
};

std::string release_text(std::string_view title, std::string_view version) {
  return fmt::format("{} · release {}", title, version);
}

// The last phase of a successful run and its notification.
void report_ending(App& app, const std::string& product, const SyncOutcome& outcome) {
  const std::string& title = outcome.title;
  const std::string& version = outcome.version;
  switch (outcome.ending) {
    case SyncEnding::UpToDate:
      set_phase(app, product, Phase::UpToDate, release_text(title, version));
      return;
    case SyncEnding::Complete: {
      if (outcome.road == SyncRoad::Schema1) {
        set_phase(app, product, Phase::Complete, release_text(title, version));
        send_notification(app, kNotificationTitle,
                          fmt::format("{} is ready · all {} files verified", title, outcome.files));
        return;
      }
      const auto& kept = outcome.kept_paths;
      std::string message = kept.empty() ? release_text(title, version)
                                         : fmt::format("{} · release {} · {} customized file(s) kept", title,
                                                       version, kept.size());
      set_phase(app, product, Phase::Complete, message, nlohmann::json{{"conflicts", kept}});
      send_notification(app, kNotificationTitle, fmt::format("{} is ready", title));
      return;
    }
    case SyncEnding::Taken: {
      const auto& taken = outcome.taken_paths;
      std::string message =
          taken.empty() ? fmt::format("{} · release {} · already current", title, version)
                        : fmt::format("{} · took {} update(s) · your versions saved as .bak", title, taken.size());
      set_phase(app, product, Phase::Complete, message);
      send_notification(app, kNotificationTitle, fmt::format("{} · updates taken", title));
      return;
    }
  }
}

}  // namespace

Status run_sync(App& app, const std::string& product, const fs::path& folder, bool take_updates,
                std::stop_token stop) {
  SyncRequest request{.product = product,
                      .folder = folder,
                      .mirrors = build_mirror_list(app.state()),
                      .keys = app.keys(),
                      .take_updates = take_updates,
                      .timings = {},
                      .ca_file = {}};
  JobObserver observer(app, product, request.mirrors, std::move(stop));
  auto outcome = run_sync_flow(request, observer);
  if (!outcome) return fail(outcome.error());
  report_ending(app, product, *outcome);
  return {};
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
