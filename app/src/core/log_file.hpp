// The program's plain-text log "quillarc.log": one line per call, rotated
// once to "quillarc.log.old" when it grows past 262,144 bytes. Best effort:
// nothing here ever fails a caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

inline constexpr std::uint64_t kLogRotateBytes = 262'144;

// Carriage returns and line feeds become spaces; every other control byte
// (C0 but tab, DEL) is written as \xNN, a C1 control (U+0080..U+009F) as
// \u00NN and a byte that is not part of valid UTF-8 as \xNN, so the log
// holds printable UTF-8 text only. Tab and valid UTF-8 text stay as they are.
std::string clean_log_line(std::string_view line);

// One log per process. Safe from any thread: the path is chosen once, by the
// first call (a second first call waits for it); each line is then appended
// with one write in append mode, so concurrent lines never interleave. The
// size check and the rotation happen under an advisory lock on the log file,
// so writers in other threads or processes never rotate twice.
class LogFile {
 public:
  // Folders to try in order (the executable's, then the settings folder's).
  explicit LogFile(std::vector<std::filesystem::path> candidate_folders);

  // The chosen log path, choosing it now when not yet chosen; nothing when no
  // candidate folder can hold the log.
  std::optional<std::filesystem::path> path();
  // Appends one cleaned line and a line feed, rotating first when the file is
  // larger than kLogRotateBytes. Every failure drops the line silently.
  void append_line(std::string_view line);

 private:
  std::vector<std::filesystem::path> candidates_;
  std::once_flag chosen_once_;
  std::optional<std::filesystem::path> path_;
};

// The old copy's path: the extension "log" replaced by "log.old".
std::filesystem::path old_log_path(const std::filesystem::path& log);

}  // namespace qx
