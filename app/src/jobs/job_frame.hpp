// A job's top frame: the busy mark it holds from admission to its end, and
// the run that frees the product on every exit (a failure, a thrown
// exception of any type) and reports the failure as the "error" phase.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/lib.hpp"
#include "sync/progress.hpp"

namespace qx {

class App;

// Owns one product's busy mark. Releasing it (release_job: the product is
// free again and the taskbar refreshed) happens exactly once, by release()
// or else by the destructor, so no exit of a job can leave its product busy.
// Move-only; a moved-from mark releases nothing. The App must outlive it.
// One per job; the thread that holds it may release it.
class BusyMark {
 public:
  BusyMark(BusyMark&& other) noexcept;
  BusyMark& operator=(BusyMark&&) = delete;
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  ~BusyMark() { release(); }

  const std::string& product() const { return product_; }
  // Frees the product now; later calls do nothing.
  void release();

 private:
  friend Result<BusyMark> admit_job(App& app, std::string_view product, const std::filesystem::path& folder);
  BusyMark(App& app, std::string product) : app_(&app), product_(std::move(product)) {}

  App* app_;  // null once released or moved from
  std::string product_;
};

// Marks `product` busy for a job in `folder` and gives the mark; refuses
// with begin_job_in's texts (the product already busy, or the folder's files
// being deleted) and changes nothing. Takes the job lock.
Result<BusyMark> admit_job(App& app, std::string_view product, const std::filesystem::path& folder);

// The top frame of every job: runs `body` (guarded_run, so a stray exception
// of any type becomes "internal error: ..."), releases `mark`, then, when the
// body failed, sets the "error" phase of the mark's product with the
// failure's text. The product is free before the error phase goes out.
// Blocks until the body returns; call it on the job's own thread.
void run_job(App& app, BusyMark mark, const std::function<Status()>& body);

// The same frame for a job that reports its own ending: runs `body`
// (guarded_run), releases `mark`, then calls `report` with the body's
// outcome, success included. The product is free before `report` runs.
void run_job_then(BusyMark mark, const std::function<Status()>& body,
                  const std::function<void(const Status&)>& report);

// Cancels a registered job's transfers when the job's thread is asked to
// stop (the program is shutting down). Lives on the job's thread for the
// span of one transfer.
class CancelOnStop {
 public:
  CancelOnStop(std::stop_token stop, std::shared_ptr<JobProgress> ctl)
      : callback_(std::move(stop), [ctl = std::move(ctl)] { ctl->cancel.store(true); }) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace qx
