/*
 * Resolves a folder to its canonical path, then percent-encodes that path byte by byte, so the
 * address is plain ASCII whatever the name holds.
 */
#include "platform/file_uri.hpp"

#include <system_error>

namespace qx {

namespace fs = std::filesystem;

namespace {

bool kept_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

std::optional<std::string> folder_file_uri(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  fs::path canonical = fs::canonical(folder, error);
  if (error) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : canonical.native()) {
    if (kept_as_is(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      // High four bits first: a space, 0x20, gives kHex[2] and kHex[0], so "a b" becomes "a%20b".
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0x0F]);
    }
  }
  return uri;
}

}  // namespace qx
