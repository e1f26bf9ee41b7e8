// A gate's state folder ".quillarc" and the records kept there: the hash cache
// ("cache.bin", formerly "cache.json"), the last synced version per product ("state.json"), the
// installed artifacts of a schema 2 to 4 manifest ("installed.json") and the
// copy of the last applied manifest ("manifest.json"). A manifest whose
// channel is neither absent, empty nor "client" keeps its installed record and
// manifest copy in the state folder's subfolder named after the channel.
// Each product keeps a manifest copy of its own: the client's is the state
// folder's "manifest.json"; another product without a channel keeps its copy
// in the subfolder named after the product (manifest_copy_dir).
//
// Loaders never fail: a missing, unreadable or malformed file reads as the
// record's empty default.
//
// Writers take the gate's lock (an advisory lock on the state folder, so it
// holds across threads and processes) and merge under it: the file is read
// again and only the keys of the given record are written over it, so two jobs
// on one gate each change only their own keys. Every file, the hash cache
// included, is replaced through a fresh flushed temporary file
// (atomic_write), so a link planted at a record's name or at its temporary
// name is replaced, never written through.
//
// Every file is read with read_record_file under its cap below (a link at
// its name reads as unreadable).
//
// Any thread may call any of these; none keeps in-memory state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "records/cache_entries.hpp"
#include "records/manifest_records.hpp"
#include "records/strict_json.hpp"

namespace qx {

// The gate's record of its installed artifacts, in the state folder.
inline constexpr std::string_view kInstalledFile = "installed.json";

// The largest state file read, per file; a larger one (or anything but a
// regular file) reads as unreadable, so as the record's empty default.
inline constexpr std::uint64_t kCacheMaxBytes = 128ull << 20;          // "cache.bin", "cache.json"
inline constexpr std::uint64_t kAppStateMaxBytes = 1ull << 20;         // "state.json"
inline constexpr std::uint64_t kInstalledMaxBytes = 16ull << 20;       // "installed.json"
inline constexpr std::uint64_t kManifestCopyMaxBytes = 64ull << 20;    // "manifest.json", as a fetched manifest

// Which version of a file was read: its identity, length and times.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The hash cache: manifest path (as the schema 1 manifest writes it) -> entry.
// Kept in "cache.bin" (records/cache_file); the older "cache.json" is read
// when there is no readable "cache.bin".
struct Cache {
  CacheEntries entries;
  // The cache.bin that load_cache read `entries` from (not part of the file);
  // none when they came from elsewhere.
  std::optional<FileStamp> loaded_from;

  // Equal entries make equal caches, wherever they were read from.
  bool operator==(const Cache& other) const { return entries == other.entries; }
};

// "state.json": product key -> version text of the release last synced.
struct AppState {
  std::map<std::string, std::string> last_versions;

  bool operator==(const AppState&) const = default;
  static constexpr auto json_fields() { return std::make_tuple(json::opt("last_versions", &AppState::last_versions)); }
};

struct ArtifactState {
  std::string version;  // the version that is, or is being, installed
  bool applied = false;  // false while an apply that changes its files runs

  bool operator==(const ArtifactState&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("version", &ArtifactState::version),
                           json::req("applied", &ArtifactState::applied));
  }
};

// "installed.json": artifact name -> state.
struct Installed {
  std::map<std::string, ArtifactState> artifacts;

  bool operator==(const Installed&) const = default;
  static constexpr auto json_fields() { return std::make_tuple(json::opt("artifacts", &Installed::artifacts)); }
};

// folder/".quillarc".
std::filesystem::path state_root(const std::filesystem::path& folder);

// Makes a state folder (the gate's ".quillarc" or a channel folder in it)
// with any missing parents. A link standing at ".quillarc" or at the
// channel folder's name is removed first and a real folder made in its
// place, so records are never written through it to another place. Io
// error on failure.
Status make_state_folder(const std::filesystem::path& state_dir);

// The state folder of a channel: the state root for "" and "client", else its
// subfolder named exactly like the channel. A channel that is not one safe
// path component fails with Other "unsafe path: <channel>".
Result<std::filesystem::path> channel_state_dir(const std::filesystem::path& folder, std::string_view channel);
// channel_state_dir of the manifest's channel (none counts as "").
Result<std::filesystem::path> state_dir_for(const std::filesystem::path& folder, const ManifestV2& manifest);

// The gate's hash cache: "cache.bin", or "cache.json" when there is no
// readable "cache.bin"; empty when neither can be read. Notes which version of
// "cache.bin" it read in `loaded_from`.
Cache load_cache(const std::filesystem::path& folder);
// Creates the state folder and replaces "cache.bin", after merging: the
// file's current entries stay unless `cache` has the same key; then removes
// an older "cache.json". When the file still is the version `cache` was
// loaded from, it holds nothing `cache` lacks (entries are only ever added to
// a loaded cache), and is not read again; when no entry of `cache` changed
// since it was loaded (entries.pristine()), nothing is written.
Status save_cache(const Cache& cache, const std::filesystem::path& folder);

AppState load_app_state(const std::filesystem::path& folder);
// Creates the state folder and replaces "state.json" (compact) with the
// file's current content overlaid by every key of `state`. Pass only the keys
// this job set; record_last_version does exactly that for one product.
Status save_app_state(const AppState& state, const std::filesystem::path& folder);
// Sets last_versions[product] = version under the gate's lock; other products
// are kept as the file holds them.
Status record_last_version(const std::filesystem::path& folder, std::string_view product,
                           std::string_view version);

// The installed record of a state folder (the root or a channel subfolder).
Installed load_installed(const std::filesystem::path& state_dir);
// Creates `state_dir` and replaces its "installed.json" (pretty) with the
// file's current artifacts overlaid by every artifact of `installed`. The
// gate's lock is taken on the ".quillarc" folder that holds `state_dir` (or on
// `state_dir` itself when it is not such a folder). Pass only the artifacts
// this job changed: every artifact given is written as given.
Status save_installed(const Installed& installed, const std::filesystem::path& state_dir);
// set_artifact_state on the file's current record, under the gate's lock.
Status record_artifact_state(const std::filesystem::path& state_dir, std::string_view name,
                             std::string_view version, bool applied);
Installed load_installed_root(const std::filesystem::path& folder);
Status save_installed_root(const Installed& installed, const std::filesystem::path& folder);
// The installed record of the manifest's state folder; empty when the
// manifest's channel is not a safe folder name.
Installed load_installed_for(const std::filesystem::path& folder, const ManifestV2& manifest);

// True when the artifact is recorded as applied at exactly this version.
bool is_installed(const Installed& installed, std::string_view name, std::string_view version);
void set_artifact_state(Installed& installed, std::string_view name, std::string_view version, bool applied);
// The applied flag of the artifact in the channel's installed record; false
// when unlisted or the channel is not a safe folder name.
bool is_artifact_applied(const std::filesystem::path& folder, std::string_view channel, std::string_view name);

// The folder of the manifest's copy: its state folder (state_dir_for) when
// the manifest has a channel of its own, or names the product "client" or
// none; else the state folder's subfolder named after its product. A product
// that is not one safe folder name fails with Other "unsafe path: <product>".
Result<std::filesystem::path> manifest_copy_dir(const std::filesystem::path& folder, const ManifestV2& manifest);
// Moves a copy in the state folder itself that the manifest's product wrote
// (its product field names it, without a channel of its own) to that
// product's manifest_copy_dir, under the gate's lock; when that folder holds
// a copy already, the older one in the state folder is removed. Nothing for
// the client's copy. Errors are ignored (the next run tries again).
void adopt_root_manifest_copy(const std::filesystem::path& folder, const ManifestV2& manifest);
// The bytes of `state_dir`'s "manifest.json", read under its cap.
Result<std::string> read_manifest_copy(const std::filesystem::path& state_dir);
// Creates `state_dir` and replaces its "manifest.json" with the manifest's
// bytes exactly as fetched.
Status save_manifest_copy(const std::filesystem::path& state_dir, std::string_view manifest_bytes);
// Removes what a crash between a durable write and its rename leaves in
// `state_dir`: "installed.json.tmp" and "manifest.json.tmp". Taken under the
// gate's lock, so a writer on the same gate never loses its temporary
// mid-write. For a run that has just succeeded; errors are ignored (a
// temporary left is removed by the next such run).
void remove_record_temporaries(const std::filesystem::path& state_dir);
// The paths of the channel's previous manifest copy (artifact files, then
// loose files) that `next` does not ship, sorted by bytes, each once; both
// sides gate-relative (gate_file_map), whatever a pack's "extract_to". Empty
// for "" and "client", and when the copy is missing or unreadable.
std::vector<std::string> stale_paths(const std::filesystem::path& folder, std::string_view channel,
                                     const ManifestV2& next);
// Deletes the channel's subfolder with everything in it; nothing for "" and
// "client" or a channel that is not one safe folder name. Ignores errors.
void remove_channel_state(const std::filesystem::path& folder, std::string_view channel);

}  // namespace qx
