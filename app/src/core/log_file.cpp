#include "core/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/util.hpp"

namespace qx {

namespace {

UniqueFd open_append(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The log open for appending with its rotation lock held: an advisory lock on
// the open file, so writers in every thread and process take turns. The file
// is the one under the log's name at the moment the lock is taken; a writer
// that waited while another rotated opens the new one. Past the size limit
// the file is rotated under the lock, once: a writer that waited finds the
// fresh file under the name and leaves the old copy alone.
UniqueFd open_locked_rotated(const std::filesystem::path& log) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd file = open_append(log);
    if (!file) return file;
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return file;  // no lock to be had: append unlocked
    }
    struct stat held {}, named {};
    if (::fstat(file.get(), &held) != 0) return file;
    if (::stat(log.c_str(), &named) != 0 || !same_file(held, named)) continue;  // rotated meanwhile
    if (static_cast<std::uint64_t>(held.st_size) <= kLogRotateBytes) return file;
    if (::rename(log.c_str(), old_log_path(log).c_str()) != 0) return file;  // the line goes to the large file
  }
  return open_append(log);
}

}  // namespace

std::string clean_log_line(std::string_view line) {
  std::string out(line);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::filesystem::path old_log_path(const std::filesystem::path& log) {
  std::filesystem::path old = log;
  old.replace_extension(".log.old");
  return old;
}

LogFile::LogFile(std::vector<std::filesystem::path> candidate_folders)
    : candidates_(std::move(candidate_folders)) {}

std::optional<std::filesystem::path> LogFile::path() {
  std::call_once(chosen_once_, [this] {
    for (const auto& folder : candidates_) {
      if (folder.empty()) continue;
      std::error_code ignored;
      std::filesystem::create_directories(folder, ignored);
      std::filesystem::path candidate = folder / "quillarc.log";
      if (open_append(candidate)) {
        path_ = std::move(candidate);
        return;
      }
    }
  });
  return path_;
}

void LogFile::append_line(std::string_view line) {
  auto log = path();
  if (!log) return;
  UniqueFd file = open_locked_rotated(*log);
  if (!file) return;
  std::string text = clean_log_line(line);
  text.push_back('\n');
  // One write keeps a line whole beside lines from other threads.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace qx
