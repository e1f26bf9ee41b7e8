/*
 * Fetches the signed record, derives the video's file name from its version, and stops early when
 * that file is already cached. Otherwise it tries the configured mirrors in turn until one
 * download passes the size and digest checks, then renames it into place and prunes the rest. The
 * command shares no in-memory state with the task: it lists the folder on each call and takes what
 * it finds. Pruning comes only once the wanted video is in place, so a failed run leaves an
 * earlier one to be served.
 */
#include "jobs/realm_backdrop.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "core/signed_document.hpp"
#include "core/app.hpp"
#include "net/http_client.hpp"
#include "net/mirror_list.hpp"

namespace qx {
namespace {

// The text after the last '.', none when the only '.' starts the name.
std::optional<std::string> extension_of(const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden name, not an extension: ".webm" gives none, while
  // "realm-loop-1.2.webm" gives "webm".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Byte length of the UTF-8 sequence starting at text[i], or 1 for a byte that
// does not start a valid one.
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // Continuation bytes (0x80 to 0xBF), the overlong leads 0xC0 and 0xC1, and anything above 0xF4
  // cannot start a sequence.
  if (lead >= 0x80 && (lead < 0xC2 || lead > 0xF4)) return 1;
  // The bound is tested first because substr would silently shorten a sequence cut off by the end
  // of the text. A lone 0xE2 at the end asks for 3 bytes and so counts as 1.
  if (i + length > text.size() || !is_valid_utf8(text.substr(i, length))) return 1;
  return length;
}

// One mirror's attempt: streams the video into `partial`, hashing as it
// goes, and holds it to the record. A body longer than the signed size is
// cut off at the first byte too many. The caller deletes `partial` on
// failure. Gives the failure text.
tl::expected<void, std::string> download_video(const HttpClient& client, const std::string& url,
                                               const std::filesystem::path& partial, const RealmInfo& info,
                                               const RequestOptions& options) {
  Result<HttpStream> stream = client.get(url, options);
  if (!stream) return tl::unexpected(stream.error().display());
  if (Status status = stream->error_for_status(); !status) return tl::unexpected(status.error().display());
  Result<UniqueFd> file = create_fresh(partial);
  if (!file) return tl::unexpected(file.error().display());
  Sha256 digest;
  std::uint64_t count = 0;
  for (;;) {
    Result<std::string_view> chunk = stream->next_chunk();
    if (!chunk) return tl::unexpected(chunk.error().display());
    if (chunk->empty()) break;
    digest.update(*chunk);
    // `count` is still the offset of this chunk here, so it must grow only after the write.
    if (Status written = write_all_at(*file, *chunk, count, partial); !written) {
      return tl::unexpected(written.error().display());
    }
    count += chunk->size();
    if (count > info.size) break;
  }
  // Catches short and overlong bodies alike. With a signed size of 100 and chunks of 64, the loop
  // leaves at 128 and fails here, before the digest is finished.
  if (count != info.size) return tl::unexpected(fmt::format("size {} != signed {}", count, info.size));
  const std::string computed = digest.finish_hex();
  if (computed != info.sha256) {
    return tl::unexpected(fmt::format("sha256 {} != signed {}", std::string_view(computed).substr(0, 16),
                                      std::string_view(info.sha256).substr(0, 16)));
  }
  return {};
}

// The run up to its log line: the cached video's path, or the failure text.
tl::expected<std::filesystem::path, std::string> ensure_realm_loop(App& app, std::stop_token stop) {
  HttpClient client = http_client();
  RequestOptions options;
  options.cancelled = [stop] { return stop.stop_requested(); };
  DocumentResult<RealmInfo> info = fetch_signed_document<RealmInfo>(
      client, "realm/realm.json", app.keys(), [](std::string_view bytes) { return json::read<RealmInfo>(bytes); },
      options);
  if (!info) return tl::unexpected(std::move(info.error()));
  if (info->schema != 1) return tl::unexpected(fmt::format("unsupported realm schema {} (app too old?)", info->schema));

  const std::filesystem::path final_path = realm_loop_path(app, info->version);
  // A file under this name got there by the rename below, after its checks, so it is not hashed
  // again. New content therefore needs a new version in the record to be picked up.
  if (regular_file_at(final_path)) {
    prune_realm_cache(app, final_path);
    return final_path;
  }
  std::error_code error;
  std::filesystem::create_directories(realm_cache_dir(app), error);
  if (error) return tl::unexpected(io_error(realm_cache_dir(app), error).display());

  std::filesystem::path partial = final_path;
  // Only the text after the last dot changes: "realm-loop-1.2.webm" becomes "realm-loop-1.2.part".
  // Staying in the same folder keeps the later rename within one file system.
  partial.replace_extension("part");
  // Survives as the failure text only when the mirror list is empty; otherwise the last mirror's
  // error replaces it.
  std::string last = "no mirrors reachable";
  bool stored = false;
  for (const std::string& base : configured_mirrors()) {
    auto attempt = download_video(client, fmt::format("{}/realm/{}", base, info->path), partial, *info, options);
    if (attempt) {
      stored = true;
      break;
    }
    remove_file_quietly(partial);
    last = std::move(attempt.error());
  }
  if (!stored) return tl::unexpected(std::move(last));
  if (Status renamed = rename_path(partial, final_path); !renamed) return tl::unexpected(renamed.error().display());
  prune_realm_cache(app, final_path);
  return final_path;
}

}  // namespace

std::string sanitize_file_id(std::string_view text) {
  std::string out;
  // The loop header has no increment because a replaced character may span several bytes. "1/é"
  // gives "1__": one '_' for the slash and one for both bytes of the accented letter. No path
  // separator survives, so a version cannot name a file outside the cache folder.
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.';
    if (kept) {
      out += c;
      ++i;
      continue;
    }
    out += '_';
    i += utf8_length_at(text, i);
  }
  return out;
}

std::filesystem::path realm_cache_dir(App& app) { return app.paths().settings_dir / "realm"; }

std::filesystem::path realm_loop_path(App& app, std::string_view version) {
  return realm_cache_dir(app) / fmt::format("realm-loop-{}.webm", sanitize_file_id(version));
}

void prune_realm_cache(App& app, const std::filesystem::path& keep) {
  std::error_code error;
  std::filesystem::directory_iterator it(realm_cache_dir(app), error);
  if (error) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return;
    const std::filesystem::path& entry = it->path();
    // Paths are compared as text, not by file identity, so `keep` must be built from
    // realm_cache_dir, as realm_loop_path does.
    if (entry == keep) continue;
    auto extension = extension_of(entry);
    // An entry without an extension holds no value, which compares unequal to both words, so it is
    // left alone.
    if (extension == "webm" || extension == "part") {
      std::error_code ignored;
      std::filesystem::remove(entry, ignored);
    }
  }
}

std::optional<std::filesystem::path> cached_realm_loop(App& app) {
  std::error_code error;
  std::filesystem::directory_iterator it(realm_cache_dir(app), error);
  if (error) return std::nullopt;
  std::optional<std::filesystem::path> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    // Listing order is unspecified, so with several videos present the choice is arbitrary;
    // pruning normally leaves just one.
    if (extension_of(it->path()) == "webm") found = it->path();
  }
  return found;
}

void realm_backdrop_task(App& app, std::stop_token stop) {
  auto outcome = ensure_realm_loop(app, std::move(stop));
  if (outcome) {
    app.log().append_line(fmt::format("realm backdrop loop ready ({})", outcome->filename().string()));
  } else {
    app.log().append_line(fmt::format("realm backdrop loop unavailable: {}", outcome.error()));
  }
}

void start_realm_backdrop(App& app) {
  (void)app.tasks().spawn([&app](std::stop_token stop) { realm_backdrop_task(app, std::move(stop)); });
}

Answer realm_loop_data_command(App& app, const NoArgs&) {
  std::optional<std::filesystem::path> loop = cached_realm_loop(app);
  if (!loop) return Refusal{"no cached realm loop"};
  // The size limit matters because the whole video is held in memory for the answer.
  Result<std::string> bytes = read_record_file(*loop, kRealmLoopMaxBytes);
  if (!bytes) return Refusal{bytes.error().display()};
  return RawBytes{std::move(*bytes)};
}

}  // namespace qx
