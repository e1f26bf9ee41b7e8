/*
 * Checks addresses against the build's fixed list.
 */
#include "commands/allowed_urls.hpp"

#include <algorithm>

#include "build_config.hpp"

namespace qx {

std::span<const char* const> allowed_urls() { return build_config::kAllowedUrls; }

bool is_allowed_url(std::string_view url) {
  auto urls = allowed_urls();
  // With a string_view on one side, == compares the text, not the pointers.
  return std::any_of(urls.begin(), urls.end(), [url](const char* allowed) { return url == allowed; });
}

}  // namespace qx
