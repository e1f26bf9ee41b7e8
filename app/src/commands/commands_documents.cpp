#include "commands/commands_documents.hpp"

#include <fmt/format.h>

#include "core/signed_document.hpp"
#include "core/app.hpp"
#include "net/http_client.hpp"
#include "net/mirror_list.hpp"
#include "records/free_json.hpp"

namespace qx {
namespace {

// Any JSON value, read by the program's strict rules (nesting bounded, no
// repeated key, only white space after it), as a free value whose keys go
// out sorted.
Result<nlohmann::json> read_any_json(std::string_view bytes) { return json::read_free(bytes); }

// The body of a 2xx answer, at most `max_bytes` and no slower than the
// document floor; anything else fails.
Result<std::string> fetch_ok_body(const HttpClient& client, const std::string& url, std::uint64_t max_bytes,
                                  bool* missing = nullptr) {
  RequestOptions options;
  options.speed_floor = document_floor(client.timings());
  Result<HttpStream> stream = client.get(url, options);
  if (!stream) return fail(stream.error());
  if (missing != nullptr) *missing = stream->status() == 404;
  if (stream->status() < 200 || stream->status() > 299) {
    return fail(EngineError::http(fmt::format("{}: HTTP status {}", stream->url(), stream->status_text())));
  }
  std::string body;
  for (;;) {
    Result<std::string_view> chunk = stream->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) return body;
    if (chunk->size() > max_bytes - body.size()) {
      return fail(EngineError::other(fmt::format("{}: response larger than {} bytes", url, max_bytes)));
    }
    body.append(*chunk);
  }
}

}  // namespace

std::string_view changelog_file(const std::optional<std::string>& channel) {
  return channel && *channel == "beta" ? "changelog-beta.json" : "changelog.json";
}

Answer fetch_catalog_command(App& app, const NoArgs&, std::stop_token stop) {
  HttpClient client = http_client().with_stop(std::move(stop));
  DocumentResult<nlohmann::json> catalog =
      fetch_signed_document<nlohmann::json>(client, "catalog.json", app.keys(), read_any_json);
  if (!catalog) return Refusal{std::move(catalog.error())};
  return std::move(*catalog);
}

Answer fetch_changelog_command(App&, const ChangelogArgs& args, std::stop_token stop) {
  const std::string_view file = changelog_file(args.channel);
  HttpClient client = http_client().with_stop(std::move(stop));
  // Whether every mirror answered that it holds no such file: the notes are
  // then not published, which is no failure of the player's connection.
  bool all_missing = true;
  for (const std::string& base : configured_mirrors()) {
    bool missing = false;
    Result<std::string> body = fetch_ok_body(client, fmt::format("{}/{}", base, file), kChangelogMaxBytes, &missing);
    all_missing = all_missing && missing;
    if (!body) continue;
    Result<nlohmann::json> value = read_any_json(*body);
    if (value && value->is_array()) return std::move(*value);
  }
  if (all_missing && !configured_mirrors().empty()) return Refusal{"changelog not published"};
  return Refusal{"changelog unavailable"};
}

}  // namespace qx
