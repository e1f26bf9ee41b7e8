/*
 * Downloads from the code host start from a CodeHost value, which supplies the addresses and
 * builds a new HttpClient per call. A stream opened for a response is then drained by
 * read_capped_body, which bounds what is held in memory.
 */
#include "core/code_host.hpp"

#include <fmt/format.h>

#include "build_config.hpp"

namespace qx {

CodeHost CodeHost::from_build_config() {
  return CodeHost{build_config::kCodeApiBase, build_config::kCodeWebBase, build_config::kCodeOwner, {}};
}

std::string CodeHost::repo_path() const { return owner + "/" + std::string(kQuillRepoName); }

HttpClient CodeHost::client() const {
  const Timings timings;
  ClientBuilder builder = client_builder(timings);
  builder.total_timeout = timings.total_timeout;
  builder.ca_file = ca_file;
  builder.https_only = true;
  return builder.build();
}

Result<std::string> read_capped_body(HttpStream& stream, std::string_view url, std::uint64_t max_bytes) {
  const auto too_large = [&] {
    return EngineError::other(fmt::format("{}: response larger than {} bytes", url, max_bytes));
  };
  // A declared length over the cap is refused before any of the body is read. Without a declared
  // length, the check in the loop decides.
  if (stream.content_length() && *stream.content_length() > max_bytes) return fail(too_large());
  std::string body;
  while (true) {
    Result<std::string_view> chunk = stream.next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) return body;
    // body.size() never passes max_bytes, so this subtraction cannot wrap, whereas adding the two
    // sizes could. With a cap of 10 and 8 bytes held, a 3-byte chunk is refused and a 2-byte one
    // is kept.
    if (chunk->size() > max_bytes - body.size()) return fail(too_large());
    body.append(*chunk);
  }
}

}  // namespace qx
