#include "core/log_file.hpp"

#include <system_error>
#include <utility>

#include "platform/log_append.hpp"

namespace qx {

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
      if (can_append(candidate)) {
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
  std::string text = clean_log_line(line);
  text.push_back('\n');
  (void)append_locked(*log, old_log_path(*log), kLogRotateBytes, text);
}

}  // namespace qx
