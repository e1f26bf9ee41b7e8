// The Realm skin's video loop: a one-shot task that keeps the video named by
// the signed realm record, verified, in the realm cache folder, and the
// command realm_loop_data that hands the cached video to the page.
//
// The cache folder is its own record: a video's file name says its version.
// The task writes only "realm-loop-{id}.part" (streamed, never held whole)
// and then renames it to "realm-loop-{id}.webm", so a reader never meets a
// partly written video. Its one output besides the folder is one log line:
// "realm backdrop loop ready ({file})" or "realm backdrop loop unavailable:
// {text}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "records/strict_json.hpp"

namespace qx {

class App;

// The largest cached video handed to the page; a larger file (or anything but
// a regular file) in the cache is refused like a missing one.
inline constexpr std::uint64_t kRealmLoopMaxBytes = 256ull << 20;

// "realm/realm.json": which video the Realm skin shows.
struct RealmInfo {
  std::uint32_t schema = 0;  // must be 1
  std::string version;       // names the cache file
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex, compared exactly
  std::string path;    // below "<base>/realm/", used unchanged

  static constexpr std::string_view json_expected = "struct RealmInfo";
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("schema", &RealmInfo::schema), json::req("version", &RealmInfo::version),
                           json::req("size", &RealmInfo::size), json::req("sha256", &RealmInfo::sha256),
                           json::req("path", &RealmInfo::path));
  }
};

// ASCII letters, digits, '-' and '.' stay; every other character (a whole
// UTF-8 sequence, or one byte that is not valid UTF-8) becomes one '_'.
std::string sanitize_file_id(std::string_view text);

// "<settings folder>/realm"; creates nothing.
std::filesystem::path realm_cache_dir(App& app);
// realm_cache_dir / "realm-loop-{sanitize_file_id(version)}.webm".
std::filesystem::path realm_loop_path(App& app, std::string_view version);
// Deletes every "webm" and "part" entry of the cache folder but `keep`;
// failures (an unlistable folder, an entry that cannot go) are ignored.
void prune_realm_cache(App& app, const std::filesystem::path& keep);
// The last "webm" entry the listing gives, or nothing (folder missing or
// unlistable, no such entry). Extensions compare case-sensitively.
std::optional<std::filesystem::path> cached_realm_loop(App& app);

// The task's run, ending with its log line. Cancels its transfers when
// `stop` is requested. Blocks its thread.
void realm_backdrop_task(App& app, std::stop_token stop);

// Spawns realm_backdrop_task on the task runtime, not awaited; a task that
// cannot start is let go silently.
void start_realm_backdrop(App& app);

// realm_loop_data (sync): the cached video's bytes, raw. Refuses with "no
// cached realm loop", or the file system's text when it cannot be read.
Answer realm_loop_data_command(App& app, const NoArgs& args);

}  // namespace qx
