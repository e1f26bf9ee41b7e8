#include "core/log_file.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "platform/log_append.hpp"

namespace qx {

namespace {

// C0 controls other than tab, and DEL: a terminal that shows the log would
// act on them (ESC starts a control sequence, BEL rings, NUL cuts tools off).
bool is_escaped_ascii(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// C1 controls (U+0080..U+009F) act like ESC sequences in many terminals.
bool is_c1_control(UChar32 code_point) { return code_point >= 0x80 && code_point <= 0x9f; }

}  // namespace

std::string clean_log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  std::size_t at = 0;
  while (at < line.size()) {
    // One UTF-8 sequence is at most 4 bytes, so a window of 4 decodes it.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(line.size() - at, 4));
    std::int32_t taken = 0;
    UChar32 code_point = 0;
    U8_NEXT(bytes + at, taken, window, code_point);
    const unsigned char first = bytes[at];
    if (first == '\r' || first == '\n') {
      out.push_back(' ');
    } else if (code_point < 0) {
      // Not UTF-8: each byte of the broken sequence is shown by its value.
      for (std::int32_t i = 0; i < taken; ++i) out += fmt::format("\\x{:02x}", bytes[at + static_cast<std::size_t>(i)]);
    } else if (code_point < 0x80 && is_escaped_ascii(first)) {
      out += fmt::format("\\x{:02x}", first);
    } else if (is_c1_control(code_point)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
    } else {
      out.append(line.substr(at, static_cast<std::size_t>(taken)));
    }
    at += static_cast<std::size_t>(taken);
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
