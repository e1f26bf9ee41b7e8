#include "jobs/job_frame.hpp"

#include <utility>

#include "core/app.hpp"
#include "core/internal_error.hpp"
#include "gates/gate_commands.hpp"
#include "jobs/phase_events.hpp"

namespace qx {

BusyMark::BusyMark(BusyMark&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)), product_(std::move(other.product_)) {}

void BusyMark::release() {
  if (app_ == nullptr) return;
  release_job(*std::exchange(app_, nullptr), product_);
}

Result<BusyMark> admit_job(App& app, std::string_view product, const std::filesystem::path& folder) {
  // Copied first, so that nothing can fail between marking the product and
  // owning the release.
  std::string name(product);
  if (auto admitted = begin_job_in(app.state(), product, folder); !admitted) return fail(admitted.error());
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

}  // namespace qx
