/*
 * Builds the application handle and manages its hold on the settings folder's lock. The lock and
 * the flag telling that it was let go change together under one mutex, and only a lock that was
 * released can be retaken.
 */
#include "core/app.hpp"

#include <utility>
#include <vector>

namespace qx {

std::vector<std::filesystem::path> log_folders(const std::optional<std::filesystem::path>& exe, const AppPaths& paths) {
  std::vector<std::filesystem::path> folders;
  // A bare file name has no parent folder, so only the settings folder is used then.
  if (exe && exe->has_parent_path()) folders.push_back(exe->parent_path());
  folders.push_back(paths.config.parent_path());
  return folders;
}

// The log is built from the members, not the parameters, since `paths` has been moved from by
// then.
App::App(std::shared_ptr<AppSt> state, Platform& platform, EventSink& events, KeyRing keys, AppPaths paths,
         CodeHost code_host)
    : state_(std::move(state)),
      platform_(platform),
      events_(events),
      keys_(std::move(keys)),
      paths_(std::move(paths)),
      executable_path_(platform.executable_path()),
      log_(log_folders(executable_path_, paths_)),
      code_host_(std::move(code_host)) {}

void App::hold_settings_lock(FolderLock lock) {
  std::lock_guard guard(settings_lock_mu_);
  settings_lock_ = std::move(lock);
  lock_released_ = false;
}

void App::release_settings_lock() {
  std::lock_guard guard(settings_lock_mu_);
  if (!settings_lock_) return;
  settings_lock_.reset();
  lock_released_ = true;
}

Status App::retake_settings_lock(std::chrono::milliseconds wait) {
  {
    // Without an earlier release this succeeds at once and does not wait.
    std::lock_guard guard(settings_lock_mu_);
    if (!lock_released_) return {};
  }
  // Waited for without the guard: no lock is held across a sleep.
  Result<FolderLock> lock = FolderLock::take(paths_.settings_dir, wait);
  if (!lock) return fail(lock.error());
  std::lock_guard guard(settings_lock_mu_);
  settings_lock_ = std::move(*lock);
  lock_released_ = false;
  return {};
}

}  // namespace qx
