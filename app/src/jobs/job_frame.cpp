#include "jobs/job_frame.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/app.hpp"
#include "core/internal_error.hpp"
#include "gates/product_folders.hpp"
#include "jobs/phase_events.hpp"
#include "net/manifest.hpp"
#include "records/translation_eras.hpp"

namespace qx {

BusyMark::BusyMark(BusyMark&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)), product_(std::move(other.product_)) {}

void BusyMark::release() {
  if (app_ == nullptr) return;
  release_job(*std::exchange(app_, nullptr), product_);
}

namespace {

// The products whose jobs write a gate's game files: the client and the
// translation's two eras. One job of them runs at a time, so none plans
// over files another is changing.
constexpr std::array<std::string_view, 3> kGateWriters{"client", kRenewal.channel, kPreRenewal.channel};

}  // namespace

Result<BusyMark> admit_job(App& app, std::string_view product, const std::filesystem::path& folder,
                           std::span<const std::string_view> exclusive_with) {
  // Copied first, so that nothing can fail between marking the product and
  // owning the release.
  std::string name(product);
  if (std::find(kGateWriters.begin(), kGateWriters.end(), product) != kGateWriters.end()) exclusive_with = kGateWriters;
  if (auto admitted = begin_job(app.state(), product, folder, exclusive_with); !admitted) {
    return fail(admitted.error());
  }
  return BusyMark(app, std::move(name));
}

void run_job(App& app, BusyMark mark, const std::function<Status()>& body) {
  const std::string product = mark.product();
  run_job_then(std::move(mark), body, [&](const Status& outcome) {
    if (!outcome) set_phase(app, product, Phase::Error, outcome.error().display());
  });
}

void run_job_then(BusyMark mark, const std::function<Status()>& body,
                  const std::function<void(const Status&)>& report) {
  Status outcome = guarded_run(body);
  mark.release();
  report(outcome);
}

Status start_job(App& app, std::string_view product, JobBody job) {
  if (auto valid = check_product_key(product); !valid) return valid;
  auto folder = product_folder(app.state(), product);
  if (!folder) return fail(EngineError::other(require_folder_error(app.state(), product)));
  auto admitted = admit_job(app, product, *folder);
  if (!admitted) return fail(admitted.error());
  // Shared because a task must be copyable; the job takes the mark over when
  // it starts, and a task that never starts frees the product as it goes.
  auto mark = std::make_shared<BusyMark>(std::move(*admitted));
  return app.tasks().spawn([mark, folder = *folder, job = std::move(job)](std::stop_token stop) {
    job(std::move(*mark), folder, std::move(stop));
  });
}

}  // namespace qx
