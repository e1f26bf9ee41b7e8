// One program per settings folder: an exclusive advisory lock (flock) on the
// folder itself, held for as long as the lock object lives and let go by the
// system when the process ends, however it ends.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.hpp"

namespace qx {

class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Takes the lock of `folder`, made first with its parents when missing.
  // While another process holds it, tries again every 50 ms for up to `wait`
  // (0: once), then fails (kind Other) with "QUILLARC is already running with
  // the settings in {folder}: only one can use them at a time". A folder
  // that cannot be made or opened fails with Io and the system's reason.
  static Result<FolderLock> take(const std::filesystem::path& folder, std::chrono::milliseconds wait);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qx
