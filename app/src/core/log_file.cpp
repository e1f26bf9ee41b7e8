#include "core/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "base/util.hpp"

namespace qx {

namespace {

UniqueFd open_append(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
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
  std::error_code error;
  auto size = std::filesystem::file_size(*log, error);
  if (!error && size > kLogRotateBytes) {
    std::filesystem::rename(*log, old_log_path(*log), error);
  }
  UniqueFd file = open_append(*log);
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
