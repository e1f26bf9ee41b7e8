/*
 * Creates the folder, opens it and retries a non-blocking flock on that descriptor until it
 * succeeds or the deadline passes. The open descriptor carries the lock: moving a FolderLock hands
 * it on and leaves -1 behind, and closing it lets the lock go.
 */
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace qx {

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(EngineError::io(fmt::format("{}: {}", folder.string(), error.message())));
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // lock beyond this process.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(EngineError::io(fmt::format("{}: {}", folder.string(), std::strerror(errno))));
  // Owned from here on, so the failure returns below close the descriptor.
  FolderLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(EngineError::io(fmt::format("{}: {}", folder.string(), std::strerror(errno))));
    }
    // Checked after a failed try, so a wait of 0 still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(EngineError::other(fmt::format(
          "QUILLARC is already running with the settings in {}: only one can use them at a time", folder.string())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lock;
}

}  // namespace qx
