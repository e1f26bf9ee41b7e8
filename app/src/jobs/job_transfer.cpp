/*
 * Frames one transfer: the stop callback is armed before the job enters the table, and the ticker,
 * started last, is the first thing torn down.
 */
#include "jobs/job_transfer.hpp"

#include <utility>

#include "core/app.hpp"
#include "jobs/phase_events.hpp"

namespace qx {

// A stop requested before this point runs the callback right here, so the record is already
// cancelled when the job is registered.
CancelOnStop::CancelOnStop(std::stop_token stop, std::shared_ptr<JobProgress> ctl)
    : callback_(std::move(stop), [ctl = std::move(ctl)] { ctl->cancel.store(true); }) {}

JobTransfer::JobTransfer(App& app, const std::string& product, MirrorSet mirrors, std::stop_token stop,
                         const std::shared_ptr<JobProgress>& progress, std::string_view message)
    : cancel_on_stop_(std::move(stop), progress) {
  auto handle = std::make_shared<JobHandle>();
  handle->ctl = progress;
  handle->mirrors = std::move(mirrors);
  {
    // The lock ends with this block because set_phase can reach refresh_taskbar_progress, which
    // takes it again.
    auto jobs = app.state().jobs.lock();
    register_job(*jobs, product, handle);
  }
  set_phase(app, product, Phase::Downloading, message);
  ticker_.emplace(app, product, std::move(handle));
}

// The ticker first, so no tick reads the record after the step.
JobTransfer::~JobTransfer() { ticker_.reset(); }

}  // namespace qx
