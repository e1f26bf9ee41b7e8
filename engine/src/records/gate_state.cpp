/*
 * Reads and writes the records a gate keeps under its state folder: the hash cache, last versions,
 * installed artifacts and manifest copies. The channel picks the folder: the state folder itself
 * for an empty or "client" channel, a subfolder for others. Savers of keyed records take the
 * gate's one lock and merge the caller's entries into what is on disk, so jobs saving different
 * keys keep each other's work; the cache skips the merge when its file is unchanged. Loaders take
 * no lock and may run under it, but code holding the lock must not call a saver, which would take
 * it a second time.
 */
#include "records/gate_state.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/file_meta.hpp"
#include "base/util.hpp"
#include "records/cache_file.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateFolder = kStateFolderName;
constexpr std::string_view kCacheFile = "cache.bin";
constexpr std::string_view kOldCacheFile = "cache.json";
constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kManifestCopy = "manifest.json";
// "cache.bin" is read and decoded in pieces of this size.
constexpr std::size_t kCachePieceBytes = 256 << 10;

bool is_root_channel(std::string_view channel) { return channel.empty() || channel == "client"; }

Status create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(io_error(folder, ec));
  return {};
}

// Holds an exclusive advisory lock on a folder. flock locks belong to the
// open file description, so separate acquisitions exclude each other across
// threads as well as processes.
class FolderLock {
 public:
  static Result<FolderLock> acquire(const fs::path& folder) {
    auto fd = open_read(folder);
    if (!fd) return fail(fd.error());
    if (Status locked = lock_exclusive(*fd, folder); !locked) return fail(locked.error());
    return FolderLock(std::move(*fd));
  }

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// The gate's ".quillarc" for a state folder that is it or one of its channel
// subfolders.
fs::path lock_folder_for(const fs::path& state_dir) {
  // A path ending in a slash has no filename, so its parent is the folder meant. Both
  // "/g/.quillarc" and "/g/.quillarc/beta" give "/g/.quillarc", which makes the channels of a gate
  // share one lock. A folder of another shape is its own lock folder.
  const fs::path dir = state_dir.has_filename() ? state_dir : state_dir.parent_path();
  if (dir.filename() == kStateFolder) return dir;
  if (dir.parent_path().filename() == kStateFolder) return dir.parent_path();
  return dir;
}

// Creates the folder, locks its gate, and returns the lock.
Result<FolderLock> prepare_and_lock(const fs::path& state_dir) {
  // The folder has to exist first, because the lock is taken on an open descriptor of a folder.
  if (auto st = make_state_folder(state_dir); !st) return fail(st.error());
  return FolderLock::acquire(lock_folder_for(state_dir));
}

template <class T>
T load_record(const fs::path& file, std::uint64_t max_bytes) {
  return json::read_or_default<T>(read_record_file(file, max_bytes));
}

template <class Map>
void overlay(Map& into, const Map& from) {
  // Values of `from` win and keys found only in `into` stay: {a:1, b:2} overlaid with {b:3} gives
  // {a:1, b:3}. A saver built on this can therefore add or change a key but not remove one.
  for (const auto& [key, value] : from) into.insert_or_assign(key, value);
}

// A copy that cannot be read and one that does not decode both give none; callers treat either as
// no previous manifest.
std::optional<ManifestV2> load_manifest_copy(const fs::path& state_dir) {
  auto text = read_manifest_copy(state_dir);
  if (!text) return std::nullopt;
  auto manifest = manifest_v2_from_bytes(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

}  // namespace

fs::path state_root(const fs::path& folder) { return folder / kStateFolder; }

Status make_state_folder(const fs::path& state_dir) {
  const fs::path dir = state_dir.has_filename() ? state_dir : state_dir.parent_path();
  std::vector<fs::path> own;  // ".quillarc" first, then a channel folder in it
  // For "/g/.quillarc/beta" the list is "/g/.quillarc", then "/g/.quillarc/beta"; for
  // "/g/.quillarc" it is that folder alone. For a path of another shape it stays empty and no link
  // is looked for.
  if (dir.parent_path().filename() == kStateFolder) own.push_back(dir.parent_path());
  if (dir.filename() == kStateFolder || dir.parent_path().filename() == kStateFolder) own.push_back(dir);
  for (const fs::path& folder : own) {
    // A link standing where a state folder belongs is removed, so that create_folder() makes a
    // real folder there instead of records going to the link's target. The parent is handled
    // first, since looking up the channel folder would otherwise pass through a linked parent.
    if (const std::optional<FileMeta> named = file_meta_nofollow(folder); named && named->link) {
      remove_file_quietly(folder);
    }
  }
  return create_folder(state_dir);
}

Result<fs::path> channel_state_dir(const fs::path& folder, std::string_view channel) {
  if (is_root_channel(channel)) return state_root(folder);
  // The channel comes from a manifest: it must name one folder right below.
  if (channel.find('/') != std::string_view::npos) {
    return fail(unsafe_path_error(channel));
  }
  auto rel = safe_relative_path(channel);
  if (!rel) return fail(rel.error());
  return state_root(folder) / *rel;
}

Result<fs::path> state_dir_for(const fs::path& folder, const ManifestV2& manifest) {
  return channel_state_dir(folder, manifest.channel.value_or(""));
}

Result<fs::path> manifest_copy_dir(const fs::path& folder, const ManifestV2& manifest) {
  // The view refers to the manifest's own string. value_or("") would build a temporary that is
  // gone after this statement.
  const std::string_view channel = manifest.channel ? std::string_view(*manifest.channel) : std::string_view{};
  if (!is_root_channel(channel)) return channel_state_dir(folder, channel);
  // Root-channel products share one state folder, so each keeps its copy in a subfolder named
  // after the product. The name passes the same checks as a channel; an empty product or one
  // called "client" ends up in the root itself.
  return channel_state_dir(folder, manifest.product);
}

// ---- cache.json --------------------------------------------------------------

namespace {

std::optional<FileStamp> stamp_of(const fs::path& file) {
  const std::optional<FileMeta> meta = file_meta_nofollow(file);
  if (!meta) return std::nullopt;
  return FileStamp{meta->device, meta->inode, meta->size, meta->mtime_ns, meta->ctime_ns};
}

// The entries of "cache.bin", decoded while it is read in pieces; none when
// it is missing, not a regular file, larger than its cap, unreadable or not
// a whole, undamaged file of its form.
std::optional<CacheEntries> read_cache_file(const fs::path& file) {
  // Nothing but a regular file is opened (a pipe would block, a link would
  // lend another file's bytes), and the descriptor is checked again, since
  // the path may change in between.
  std::optional<UniqueFd> fd = open_regular_read(file);
  if (!fd) return std::nullopt;
  const std::optional<FileMeta> meta = file_meta(*fd);
  if (!meta) return std::nullopt;
  const std::uint64_t size = meta->size;
  // Refuses an oversized file before any of it is read. The running total below applies the cap
  // again, since the file may grow after its size was taken.
  if (size > kCacheMaxBytes) return std::nullopt;
  CacheDecoder decoder(size);
  std::string piece(kCachePieceBytes, '\0');
  std::uint64_t total = 0;
  while (true) {
    const Result<std::size_t> n = read_some(*fd, piece, file);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    total += *n;
    if (total > kCacheMaxBytes || !decoder.feed(std::string_view(piece.data(), *n))) return std::nullopt;
  }
  return decoder.finish();
}

// "cache.json", the form the cache had before "cache.bin": read, never written.
struct OldCacheFile {
  std::map<std::string, CacheEntry> entries;

  static constexpr auto json_fields() { return std::make_tuple(json::req("entries", &OldCacheFile::entries)); }
};

// Replaces "cache.bin" (its checksum still tells a damaged file), then drops
// the older JSON form it replaces.
Status write_cache_file(const fs::path& root, const Cache& cache) {
  std::string bytes;
  // Only an estimate to save regrowth: 1000 entries reserve 124096 bytes. The fixed fields of an
  // entry take 24 of its 120 bytes, which leaves 96 for key and digest; longer ones just make the
  // string grow.
  bytes.reserve(4096 + cache.entries.size() * 120);
  encode_cache_entries(cache.entries, [&](std::string_view piece) { bytes.append(piece); });
  if (auto st = atomic_write(root / kCacheFile, bytes); !st) return st;
  // Reached only once the new file is written, so a failed write leaves the old form to load from.
  remove_file_quietly(root / kOldCacheFile);
  return {};
}

}  // namespace

Cache load_cache(const fs::path& folder) {
  const fs::path root = state_root(folder);
  const fs::path file = root / kCacheFile;
  // Stamped before reading: a write in between then shows as a changed file
  // at save time, never the other way round.
  const std::optional<FileStamp> stamp = stamp_of(file);
  Cache cache;
  if (std::optional<CacheEntries> decoded = read_cache_file(file)) {
    cache.entries = std::move(*decoded);
    // Marks the entries as equal to the file. Together with the stamp this lets save_cache() skip
    // the write when nothing was changed.
    cache.entries.mark_pristine();
    cache.loaded_from = stamp;
    return cache;
  }
  // Entries from the old form get no stamp, so the next save takes the merging path and writes the
  // new form.
  const auto old = load_record<OldCacheFile>(root / kOldCacheFile, kCacheMaxBytes);
  for (const auto& [key, entry] : old.entries) {
    if (!cache.entries.set(key, entry)) return Cache{};  // too large to hold: as good as none
  }
  return cache;
}

Status save_cache(const Cache& cache, const fs::path& folder) {
  const fs::path root = state_root(folder);
  auto lock = prepare_and_lock(root);
  if (!lock) return fail(lock.error());
  // Compared under the lock, so another saver cannot replace the file between the check and the
  // write. A match means these entries already started from all the file holds, and no second read
  // is needed. A missing file has no stamp and does not match.
  if (cache.loaded_from && stamp_of(root / kCacheFile) == cache.loaded_from) {
    if (cache.entries.pristine()) return {};
    return write_cache_file(root, cache);
  }
  // The file has changed since loading, or this cache did not come from it: what is on disk now is
  // read again and joined with these entries. If the join fails, the file stays as it was.
  Cache merged = load_cache(folder);
  if (Status joined = merged.entries.overlay(cache.entries); !joined) return joined;
  return write_cache_file(root, merged);
}

// ---- state.json --------------------------------------------------------------

AppState load_app_state(const fs::path& folder) { return load_record<AppState>(state_root(folder) / kStateFile, kAppStateMaxBytes); }

Status save_app_state(const AppState& state, const fs::path& folder) {
  const fs::path root = state_root(folder);
  auto lock = prepare_and_lock(root);
  if (!lock) return fail(lock.error());
  AppState merged = load_app_state(folder);
  // Only `last_versions` is taken from `state`; whatever else is written comes from the file as
  // just read.
  overlay(merged.last_versions, state.last_versions);
  return atomic_write(root / kStateFile, json::write_compact(merged));
}

Status record_last_version(const fs::path& folder, std::string_view product, std::string_view version) {
  AppState change;
  // One entry is enough, because the save merges it with the versions already recorded for other
  // products.
  change.last_versions.emplace(std::string(product), std::string(version));
  return save_app_state(change, folder);
}

// ---- installed.json ----------------------------------------------------------

Installed load_installed(const fs::path& state_dir) { return load_record<Installed>(state_dir / kInstalledFile, kInstalledMaxBytes); }

Status save_installed(const Installed& installed, const fs::path& state_dir) {
  auto lock = prepare_and_lock(state_dir);
  if (!lock) return fail(lock.error());
  // Read again under the lock, so artifacts recorded by another job since the caller's load are
  // kept.
  Installed merged = load_installed(state_dir);
  overlay(merged.artifacts, installed.artifacts);
  return atomic_write(state_dir / kInstalledFile, json::write_pretty(merged));
}

Status record_artifact_state(const fs::path& state_dir, std::string_view name, std::string_view version,
                             bool applied) {
  Installed change;
  set_artifact_state(change, name, version, applied);
  return save_installed(change, state_dir);
}

Installed load_installed_root(const fs::path& folder) { return load_installed(state_root(folder)); }

Status save_installed_root(const Installed& installed, const fs::path& folder) {
  return save_installed(installed, state_root(folder));
}

Installed load_installed_for(const fs::path& folder, const ManifestV2& manifest) {
  auto dir = state_dir_for(folder, manifest);
  // A channel name that is refused reads as nothing installed, not as an error.
  if (!dir) return Installed{};
  return load_installed(*dir);
}

bool is_installed(const Installed& installed, std::string_view name, std::string_view version) {
  auto it = installed.artifacts.find(std::string(name));
  // The version must match as exact text, and an artifact recorded but not applied does not count.
  // is_artifact_applied() asks the same without regard to version.
  return it != installed.artifacts.end() && it->second.applied && it->second.version == version;
}

void set_artifact_state(Installed& installed, std::string_view name, std::string_view version, bool applied) {
  installed.artifacts.insert_or_assign(std::string(name), ArtifactState{std::string(version), applied});
}

bool is_artifact_applied(const fs::path& folder, std::string_view channel, std::string_view name) {
  auto dir = channel_state_dir(folder, channel);
  if (!dir) return false;
  const Installed installed = load_installed(*dir);
  auto it = installed.artifacts.find(std::string(name));
  return it != installed.artifacts.end() && it->second.applied;
}

// ---- manifest.json -----------------------------------------------------------

Result<std::string> read_manifest_copy(const fs::path& state_dir) {
  return read_record_file(state_dir / kManifestCopy, kManifestCopyMaxBytes);
}

Status save_manifest_copy(const fs::path& state_dir, std::string_view manifest_bytes) {
  auto lock = prepare_and_lock(state_dir);
  if (!lock) return fail(lock.error());
  // Replaces the copy with the given bytes as they are, without merging or encoding them anew.
  return atomic_write(state_dir / kManifestCopy, manifest_bytes);
}

// Moves a manifest copy lying in the state root to the folder manifest_copy_dir() gives for this
// product or channel. Any failure leaves things as they are, and a later call can try again.
void adopt_root_manifest_copy(const fs::path& folder, const ManifestV2& manifest) {
  const fs::path root = state_root(folder);
  auto dir = manifest_copy_dir(folder, manifest);
  if (!dir || *dir == root || !path_exists(root / kManifestCopy)) return;
  auto lock = prepare_and_lock(root);
  if (!lock) return;
  // Loaded only under the lock, as another job may have moved or replaced the copy since the check
  // above. A copy of another product, or of a channel with its own folder, is not this manifest's
  // to move.
  auto copy = load_manifest_copy(root);
  if (!copy || copy->product != manifest.product || !is_root_channel(copy->channel.value_or(""))) return;
  // Makes the folder without prepare_and_lock(), which would go for the lock already held here:
  // both folders map to the same one.
  if (!make_state_folder(*dir)) return;
  std::error_code ignored;
  // A copy already in the target folder wins, and the one in the root is dropped.
  if (path_exists(*dir / kManifestCopy)) {
    fs::remove(root / kManifestCopy, ignored);
    return;
  }
  fs::rename(root / kManifestCopy, *dir / kManifestCopy, ignored);
}

void remove_record_temporaries(const fs::path& state_dir) {
  // Holding the lock keeps this from deleting a temporary file while another record saver is in
  // the middle of its write.
  auto lock = prepare_and_lock(state_dir);
  if (!lock) return;
  for (const std::string_view record : {kInstalledFile, kManifestCopy}) {
    remove_file_quietly(state_dir / fmt::format("{}.tmp", record));
  }
}

// Lists what the channel's saved manifest shipped and `next` no longer does: a saved {a, b, c}
// against a next {b, c, d} gives {a}. Call it before save_manifest_copy() stores `next` in that
// folder; afterwards both sides would be the same and nothing would be stale.
std::vector<std::string> stale_paths(const fs::path& folder, std::string_view channel, const ManifestV2& next) {
  if (is_root_channel(channel)) return {};
  auto dir = channel_state_dir(folder, channel);
  if (!dir) return {};
  auto previous = load_manifest_copy(*dir);
  if (!previous) return {};

  // Gate-relative on both sides: a pack extracted below the gate names its
  // files relative to its own folder.
  std::unordered_set<std::string> shipped;
  for (const Artifact& artifact : next.artifacts) {
    for (auto& [path, digest] : gate_file_map(artifact)) shipped.insert(path);
  }
  for (const LooseEntry& loose : next.loose) shipped.insert(loose.path);

  std::vector<std::string> stale;
  for (const Artifact& artifact : previous->artifacts) {
    for (auto& [path, digest] : gate_file_map(artifact)) {
      if (!shipped.contains(path)) stale.push_back(path);
    }
  }
  for (const LooseEntry& loose : previous->loose) {
    if (!shipped.contains(loose.path)) stale.push_back(loose.path);
  }
  std::sort(stale.begin(), stale.end());
  // A path listed by several artifacts, or by an artifact and a loose entry, comes out once.
  // unique() drops only neighbours, hence the sort before it.
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  return stale;
}

void remove_channel_state(const fs::path& folder, std::string_view channel) {
  // The root channel's folder also holds the cache and the other channels' folders, so it must not
  // be removed as a whole.
  if (is_root_channel(channel)) return;
  auto dir = channel_state_dir(folder, channel);
  if (!dir) return;
  std::error_code ec;
  // Without a state folder there is nothing to remove, and the call makes none.
  if (!fs::exists(state_root(folder), ec)) return;
  auto lock = FolderLock::acquire(state_root(folder));
  fs::remove_all(*dir, ec);
}

}  // namespace qx
