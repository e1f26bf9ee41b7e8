// A job's data-moving step as the application frames it: the job's handle
// registered in the job table, the cancel on shut-down, the "downloading"
// phase and the progress ticker. The sync job and the verify job share it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "jobs/progress_ticker.hpp"
#include "net/mirrors.hpp"
#include "sync/progress.hpp"

namespace qx {

class App;

// Sets the record's cancel flag when the job's thread is asked to stop (the
// program is shutting down). Disarmed by destruction. One per record.
class CancelOnStop {
 public:
  CancelOnStop(std::stop_token stop, std::shared_ptr<JobProgress> ctl);

 private:
  std::stop_callback<std::function<void()>> callback_;
};

// From construction to destruction, one data-moving step: construction
// registers a JobHandle (ctl = `progress`, mirrors = `mirrors`) for
// `product` under the job lock, so cancel_job, set_paused,
// set_mirror_excluded and the taskbar reach it; arms the cancel on `stop`;
// sets the phase "downloading" with `message`; then starts the ticker.
// Destruction stops and joins the ticker (no tick follows) and disarms the
// cancel; the handle stays registered until the job's end_job. Lives on the
// job's thread; the App and `product` must outlive it.
class JobTransfer {
 public:
  JobTransfer(App& app, const std::string& product, MirrorSet mirrors, std::stop_token stop,
              const std::shared_ptr<JobProgress>& progress, std::string_view message);
  JobTransfer(const JobTransfer&) = delete;
  JobTransfer& operator=(const JobTransfer&) = delete;
  ~JobTransfer();

 private:
  CancelOnStop cancel_on_stop_;
  std::optional<ProgressTicker> ticker_;
};

}  // namespace qx
