#include "platform/log_append.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/util.hpp"

namespace qx {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// What stands at the log's name is not a file of the log's own (a link, a
// pipe, a device, a file with a second name elsewhere): only the name is
// removed, whatever it led to stays as it was. A folder, or a plain file
// that merely refused the open (no permission), is left alone.
bool remove_foreign_name(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT;
  if (S_ISDIR(named.st_mode) || lone_regular_file_at(path)) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The log opened for appending, never through a link and never waiting on a
// pipe: the descriptor is kept only when it is a regular file with no other
// name, so no line lands in a file outside the program's folder. Anything
// else at the name is replaced by a fresh file; an invalid descriptor when
// that cannot be done.
UniqueFd open_append(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd file(::open(path.c_str(), kAppendFlags | O_CREAT, 0644));
    if (file && lone_regular_file(file)) return file;
    // A link (ELOOP), a pipe (ENXIO while nobody reads it) or a file with a
    // second name: its name goes, and the next open makes a fresh log.
    if (!remove_foreign_name(path)) return UniqueFd();
  }
  return UniqueFd();
}

UniqueFd open_locked_rotated(const std::filesystem::path& log, const std::filesystem::path& old,
                             std::uint64_t rotate_bytes) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd file = open_append(log);
    if (!file) return file;
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return file;  // no lock to be had: append unlocked
    }
    // Rotated meanwhile, or given another name: the next open replaces it.
    if (!names_open_file(log, file)) continue;
    struct stat held {};
    if (::fstat(file.get(), &held) != 0) return file;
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
