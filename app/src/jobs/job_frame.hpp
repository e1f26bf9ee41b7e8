// A job's top frame: the busy mark it holds from admission to its end, and
// the run that frees the product on every exit (a failure, a thrown
// exception of any type) and reports the failure as the "error" phase.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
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
  friend Result<BusyMark> admit_job(App& app, std::string_view product, const std::filesystem::path& folder,
                                    std::span<const std::string_view> exclusive_with);
  BusyMark(App& app, std::string product) : app_(&app), product_(std::move(product)) {}

  App* app_;  // null once released or moved from
  std::string product_;
};

// Marks `product` busy for a job in `folder` and gives the mark; refuses
// with begin_job's texts (the product already busy, or the folder's files
// being deleted, or a product of `exclusive_with` busy) and changes nothing.
// The client and the translation eras ("translation", "translation-prere")
// write the same game files: for any of them `exclusive_with` is all three,
// so a sync or verify of the client and a translation job never run at once
// ("a {running product} download is already running"). Takes the job lock.
Result<BusyMark> admit_job(App& app, std::string_view product, const std::filesystem::path& folder,
                           std::span<const std::string_view> exclusive_with = {});

// The top frame of every job: runs `body` (guarded_run, so a stray exception
// of any type becomes "internal error: ..."), releases `mark`, then, when the
// body failed, sets the "error" phase of the mark's product with the
// failure's text. The product is free before the error phase goes out.
// Blocks until the body returns; call it on the job's own thread.
void run_job(App& app, BusyMark mark, const std::function<Status()>& body);

// The start of a job command for `product`: the product key checked
// (check_product_key), its folder resolved (product_folder), the product
// marked busy (admit_job), then `job` started on a thread of the task
// runtime with the mark, the folder and the thread's stop token; returns at
// once. Refuses, in this order and starting nothing, with "invalid product
// key: {}", require_folder_error's text, admit_job's texts, or the task
// runtime's text when no thread can be started (the product is then free
// again). Any thread may call it.
using JobBody = std::function<void(BusyMark mark, const std::filesystem::path& folder, std::stop_token stop)>;
Status start_job(App& app, std::string_view product, JobBody job);

// The same frame for a job that reports its own ending: runs `body`
// (guarded_run), releases `mark`, then calls `report` with the body's
// outcome, success included. The product is free before `report` runs.
void run_job_then(BusyMark mark, const std::function<Status()>& body,
                  const std::function<void(const Status&)>& report);

}  // namespace qx
