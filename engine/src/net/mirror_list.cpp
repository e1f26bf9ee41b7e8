/*
 * Turns a comma-separated environment value into a list of mirror bases, falling back to the
 * built-in hosts when nothing usable is left.
 */
#include "net/mirror_list.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "build_config.hpp"

namespace qx {

std::vector<std::string> builtin_mirrors() {
  std::vector<std::string> bases;
  for (const char* host : build_config::kMirrorHosts) {
    bases.push_back(fmt::format("https://{}{}", host, build_config::kMirrorPath));
  }
  return bases;
}

std::vector<std::string> mirrors_from_env_value(const char* value) {
  // The null test comes first because the string_view below needs a real string.
  if (value == nullptr || !is_valid_utf8(value)) return builtin_mirrors();
  std::vector<std::string> bases;
  std::string_view rest(value);
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma, substr takes the whole rest, so the last piece is handled too: "a/ , ,b"
    // gives "a" and "b".
    std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) bases.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (bases.empty()) return builtin_mirrors();
  return bases;
}

std::vector<std::string> configured_mirrors() {
  return mirrors_from_env_value(std::getenv("QUILLARC_MIRRORS"));
}

}  // namespace qx
