#include "platform/log_append.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/util.hpp"

namespace qx {

namespace {

UniqueFd open_append(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

UniqueFd open_locked_rotated(const std::filesystem::path& log, const std::filesystem::path& old,
                             std::uint64_t rotate_bytes) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd file = open_append(log);
    if (!file) return file;
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return file;  // no lock to be had: append unlocked
    }
    struct stat held {}, named {};
    if (::fstat(file.get(), &held) != 0) return file;
    if (::stat(log.c_str(), &named) != 0 || !same_file(held, named)) continue;  // rotated meanwhile
    if (static_cast<std::uint64_t>(held.st_size) <= rotate_bytes) return file;
    if (::rename(log.c_str(), old.c_str()) != 0) return file;  // the line goes to the large file
  }
  return open_append(log);
}

}  // namespace

bool can_append(const std::filesystem::path& log) { return static_cast<bool>(open_append(log)); }

bool append_locked(const std::filesystem::path& log, const std::filesystem::path& old, std::uint64_t rotate_bytes,
                   std::string_view text) {
  UniqueFd file = open_locked_rotated(log, old, rotate_bytes);
  if (!file) return false;
  // One write keeps a line whole beside lines from other threads.
  while (!text.empty()) {
    ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace qx
