// Where the patcher tool's source lives: the code-hosting service's REST and
// web bases, the repository's owner, and the HTTP client every request to
// them goes through.
//
// The product takes the bases and the owner from the build configuration;
// only the headless driver (a test tool) may point them elsewhere and trust a
// test CA. Values only; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace qx {

// Caps on what these hosts may send: one REST answer, and the source archive
// (held whole in memory while it is unpacked).
inline constexpr std::uint64_t kCodeHostAnswerMaxBytes = 1ull << 20;
inline constexpr std::uint64_t kQuillArchiveMaxBytes = 256ull << 20;

// The repository's name at the code host.
inline constexpr std::string_view kQuillRepoName = "VELKOR28";

struct CodeHost {
  std::string api_base;  // scheme and host, no trailing '/'
  std::string web_base;  // scheme and host, no trailing '/'
  std::string owner;
  std::filesystem::path ca_file;  // empty: the system's trust store

  // The build configuration's bases and owner, the system's trust store.
  static CodeHost from_build_config();

  // "<owner>/VELKOR28".
  std::string repo_path() const;
  // A fresh general client (http_client) restricted to https, also on every
  // redirect, so no answer of these hosts is ever read in the clear.
  HttpClient client() const;
};

// The rest of `stream`'s body, failing as soon as it passes `max_bytes`
// (kind Other, "{url}: response larger than {max_bytes} bytes") or when the
// transfer fails (its error). Blocks.
Result<std::string> read_capped_body(HttpStream& stream, std::string_view url, std::uint64_t max_bytes);

}  // namespace qx
