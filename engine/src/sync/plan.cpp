/*
 * Works out what a gate needs to match a manifest, and later judges whether it got there. plan_v1
 * checks the manifest first, because the later steps pair segment digests, ranges and ledger marks
 * by index alone. It then sorts each file by the local scan into up to date, kept or to be
 * fetched, with segments_needed narrowing a segmented file to the pieces that disk contents can't
 * supply. refresh_hash_cache and check_release_in_place take the same plan after its tasks have
 * run, and use its task paths to tell fetched files from those left alone.
 */
#include "sync/plan.hpp"

#include <cerrno>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/file_hash.hpp"
#include "base/file_meta.hpp"
#include "records/gate_state.hpp"
#include "records/ledger.hpp"
#include "base/util.hpp"
#include "sync/scan.hpp"

namespace qx {

// A segment task carries the whole file's size too, so adding `size` for it would count the file
// once per piece. For a 10-byte file cut at 4 with pieces 1 and 2 needed, the sum is 4 + 2 = 6,
// not 20.
std::uint64_t plan_bytes(const std::vector<FetchTask>& tasks) {
  std::uint64_t sum = 0;
  for (const FetchTask& t : tasks) sum += t.is_segment() ? t.length : t.size;
  return sum;
}

// The answer wherever nothing on disk can be reused: n = 3 gives {0, 1, 2}. Indices are narrowed
// to 32 bits, so n must fit in them.
std::vector<std::uint32_t> all_segments(std::size_t n) {
  std::vector<std::uint32_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
  return all;
}

// Rounds up by testing the remainder, which can't overflow as adding segment_size - 1 first could.
// With segments of 4, size 10 gives 2 + 1 = 3, size 8 gives 2 and size 0 gives 0. A zero segment
// size gives 0 instead of a division by zero.
std::uint64_t segment_count(std::uint64_t size, std::uint64_t segment_size) {
  if (segment_size == 0) return 0;
  return size / segment_size + (size % segment_size != 0 ? 1 : 0);
}

// Size 10, segment size 4 and count 3 give (0, 4), (4, 4), (8, 2); a fourth piece would be (12,
// 0). Position i in the result is segment i, which plan_v1 relies on when it looks pieces up by
// index.
std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_ranges(std::uint64_t size,
                                                                    std::uint64_t segment_size,
                                                                    std::uint64_t count) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  pieces.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = i * segment_size;
    // Consistent manifests never cut past the end; a piece there is empty
    // rather than a range beyond the file.
    const std::uint64_t left = offset < size ? size - offset : 0;
    pieces.emplace_back(offset, std::min(segment_size, left));
  }
  return pieces;
}

FetchTask whole_file_task(std::string_view path, std::uint64_t size, std::string_view file_sha256) {
  FetchTask t;
  t.path = std::string(path);
  t.file_sha256 = std::string(file_sha256);
  t.size = size;
  return t;
}

// `file_sha256` and `size` describe the whole file; `offset`, `length` and `segment_sha256`
// describe the piece. Neighbouring parameters share types, so swapped arguments still compile.
FetchTask segment_task(std::string_view path, std::string_view file_sha256, std::uint64_t size,
                       std::uint32_t index, std::uint64_t offset, std::uint64_t length,
                       std::string_view segment_sha256) {
  FetchTask t;
  t.path = std::string(path);
  t.file_sha256 = std::string(file_sha256);
  t.segment_sha256 = std::string(segment_sha256);
  t.offset = offset;
  t.length = length;
  t.index = index;
  t.size = size;
  return t;
}

// Files without a segment list pass unchecked. For the others the list must have exactly the
// length that size and segment size imply, so that index i means the same bytes everywhere.
Status check_segments_consistent(const Manifest& manifest) {
  for (const FileEntry& entry : manifest.files) {
    if (!entry.segments) continue;
    const std::size_t listed = entry.segments->size();
    // This needs its own branch: segment_count returns 0 for a zero segment size, so a non-empty
    // file with an empty list would otherwise pass the comparison below.
    if (manifest.segment_size == 0) {
      if (entry.size == 0 && listed == 0) continue;
      return fail(EngineError::other(
          fmt::format("manifest inconsistent: {}: segment size 0", entry.path)));
    }
    const std::uint64_t expected = segment_count(entry.size, manifest.segment_size);
    if (listed != expected) {
      return fail(EngineError::other(fmt::format(
          "manifest inconsistent: {}: {} segments listed, {} expected", entry.path, listed, expected)));
    }
  }
  return {};
}

// Compares the paths safe_relative_path yields, not the raw text. Two entries for one path could
// ask for different contents under the same name.
Status check_paths_listed_once(const Manifest& manifest) {
  std::unordered_set<std::string> seen;
  seen.reserve(manifest.files.size());
  for (const FileEntry& entry : manifest.files) {
    auto rel = safe_relative_path(entry.path);
    if (!rel) continue;  // refused where it is joined
    if (!seen.insert(rel->generic_string()).second) {
      return fail(EngineError::other(fmt::format("manifest inconsistent: {}: listed twice", entry.path)));
    }
  }
  return {};
}

namespace {

// needed_segments for either form of a segment list.
template <class Digests>
Result<std::vector<std::uint32_t>> segments_needed(const std::filesystem::path& gate, std::string_view path,
                                                   std::string_view file_sha256, const Digests& segment_sha256,
                                                   std::uint64_t size, std::uint64_t segment_size,
                                                   bool present) {
  // An absent file is judged by the ledger beside its staging file, a present one by hashing it.
  // Both ways return ascending indices below n.
  const std::size_t n = segment_sha256.size();
  auto rel = safe_relative_path(path);
  if (!rel) return fail(rel.error());
  const std::filesystem::path target = gate / *rel;

  if (!present) {
    auto staging = staging_path(gate, path);
    if (!staging) return fail(staging.error());
    // Only a staging file of its own holds pieces: anything else there (a
    // link, or a file with another name) is replaced by the download, so
    // every piece is needed.
    if (!lone_regular_file_at(*staging)) return all_segments(n);
    std::optional<Ledger> ledger = read_ledger(*staging);
    // The ledger's marks count only for the same file digest, size and segment size. The length
    // test also keeps done[i] within bounds in the loop below.
    if (!ledger || !ledger_fits(*ledger, file_sha256, size, segment_size) || ledger->done.size() != n) {
      return all_segments(n);
    }
    std::vector<std::uint32_t> missing;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ledger->done[i]) missing.push_back(static_cast<std::uint32_t>(i));
    }
    // A complete staging file that never reached its name still needs tasks:
    // they find every piece done and finish the file without fetching.
    if (missing.empty()) return all_segments(n);
    return missing;
  }

  const std::optional<FileMeta> meta = file_meta(target);
  // A file the scan saw but that can't be examined now fails the plan instead of counting as
  // absent. errno is read here, so no other call may come between.
  if (!meta) return fail(io_error(target, errno));
  // Compared before hashing, so a file of the wrong length costs no read and is fetched in full.
  if (meta->size != size) return all_segments(n);
  // A file that is a link, or has another name, is never mended in place
  // (the other name would see the writes): it is fetched into a fresh file.
  if (!lone_regular_file_at(target)) return all_segments(n);
  // Hashing with the manifest's segment size makes digest i cover the same bytes as listed segment
  // i. The same call gives the whole-file digest used below.
  auto digest = hash_file(target, segment_size);
  if (!digest) return fail(digest.error());
  if (digest->segments.size() != n) return all_segments(n);
  std::vector<std::uint32_t> differ;
  for (std::size_t i = 0; i < n; ++i) {
    if (digest->segments[i] != segment_sha256[i]) differ.push_back(static_cast<std::uint32_t>(i));
  }
  // Every segment matches: an intact file needs nothing, while one whose
  // whole digest still differs could never be mended piecewise, so it is
  // fetched in full.
  if (differ.empty() && digest->sha256 != file_sha256) return all_segments(n);
  return differ;
}

}  // namespace

// This overload takes plain strings and the next one the manifest's digest list; both forward to
// one template, so the rules can't differ between them.
Result<std::vector<std::uint32_t>> needed_segments(const std::filesystem::path& gate, std::string_view path,
                                                   std::string_view file_sha256,
                                                   const std::vector<std::string>& segment_sha256,
                                                   std::uint64_t size, std::uint64_t segment_size,
                                                   bool present) {
  return segments_needed(gate, path, file_sha256, segment_sha256, size, segment_size, present);
}

Result<std::vector<std::uint32_t>> needed_segments(const std::filesystem::path& gate, std::string_view path,
                                                   std::string_view file_sha256,
                                                   const SegmentDigests::List& segment_sha256,
                                                   std::uint64_t size, std::uint64_t segment_size,
                                                   bool present) {
  return segments_needed(gate, path, file_sha256, segment_sha256, size, segment_size, present);
}

Result<SyncPlan> plan_v1(const std::filesystem::path& gate, const Manifest& manifest,
                         const ScanResult& local, const std::atomic<bool>* cancel) {
  if (auto ok = check_paths_listed_once(manifest); !ok) return fail(ok.error());
  if (auto ok = check_segments_consistent(manifest); !ok) return fail(ok.error());
  SyncPlan plan;
  for (const FileEntry& entry : manifest.files) {
    const bool present = local.has_digest(entry.path);
    // Tested before the SeedOnce case, so an unchanged SeedOnce file counts as up to date, not as
    // kept.
    if (present && local.maps_to(entry.path, entry.sha256)) {
      ++plan.up_to_date;
      continue;
    }
    // A SeedOnce file that is present but differs is left alone; only an absent one goes on to be
    // fetched.
    if (present && entry.file_class == FileClass::SeedOnce) {
      ++plan.kept;
      continue;
    }
    if (entry.segments && !entry.segments->empty()) {
      // Polled before each segmented file because needed_segments may hash all of it. A null
      // `cancel` means the planning can't be cancelled.
      if (cancel != nullptr && cancel->load()) return fail(EngineError::cancelled());
      auto needed = needed_segments(gate, entry.path, entry.sha256.str(), *entry.segments, entry.size,
                                    manifest.segment_size, present);
      if (!needed) return fail(needed.error());
      const auto pieces = segment_ranges(entry.size, manifest.segment_size, entry.segments->size());
      // With size 10 and segment size 4, needed {2} gives one task at offset 8 with length 2.
      for (std::uint32_t i : *needed) {
        plan.tasks.push_back(segment_task(entry.path, entry.sha256.str(), entry.size, i, pieces[i].first,
                                          pieces[i].second, (*entry.segments)[i].str()));
      }
    } else {
      // An empty segment list (a consistent one only for an empty file) has
      // no piece to fetch; the file is fetched whole so it still appears.
      plan.tasks.push_back(whole_file_task(entry.path, entry.size, entry.sha256.str()));
    }
  }
  std::set<std::string_view> listed;
  for (const FileEntry& entry : manifest.files) listed.insert(entry.path);
  // An unsafe path here fails the whole plan, even if it is also listed. Paths already gone are
  // left out, so delete_paths names only what existed at planning time.
  for (const std::string& removed : manifest.removed) {
    auto rel = safe_relative_path(removed);
    if (!rel) return fail(rel.error());
    if (listed.contains(removed)) continue;  // the listed file wins over a slip in "removed"
    if (path_exists(gate / *rel)) plan.delete_paths.push_back(removed);
  }
  plan.bytes = plan_bytes(plan.tasks);
  return plan;
}

// Stores the manifest's digests without hashing anything, so it must run only after the plan's
// tasks have succeeded.
Status refresh_hash_cache(const std::filesystem::path& gate, const Manifest& manifest, const SyncPlan& plan) {
  std::unordered_set<std::string_view> fetched;
  for (const FetchTask& task : plan.tasks) fetched.insert(task.path);
  Cache cache = load_cache(gate);
  for (const FileEntry& entry : manifest.files) {
    // A SeedOnce file that wasn't fetched may hold other bytes, and recording the manifest's
    // digest for it would be false.
    if (entry.file_class == FileClass::SeedOnce && !fetched.contains(entry.path)) continue;
    auto rel = safe_relative_path(entry.path);
    if (!rel) continue;
    const std::optional<FileMeta> meta = file_meta(gate / *rel);
    // A file that is gone or has another length gets no new entry.
    if (!meta || meta->size != entry.size) continue;
    if (Status kept = cache.entries.set(entry.path, entry.size, meta->mtime_ms(), entry.sha256.str()); !kept) {
      return kept;
    }
  }
  return save_cache(cache, gate);
}

// Looks at type and length, not contents. Without a `size` any length will do; an unsafe path
// counts as not in place.
bool file_in_place(const std::filesystem::path& gate, std::string_view path, std::optional<std::uint64_t> size) {
  auto rel = safe_relative_path(path);
  const std::optional<PathInfo> info = rel ? path_info(gate / *rel) : std::nullopt;
  return info && info->regular && (!size || info->size == *size);
}

Status check_release_in_place(const std::filesystem::path& gate, const Manifest& manifest, const SyncPlan& plan,
                              InPlace judge, const std::atomic<bool>* cancel) {
  std::unordered_set<std::string_view> fetched;
  for (const FetchTask& task : plan.tasks) fetched.insert(task.path);
  std::unordered_set<std::string_view> missing;
  // Declared at this level because `missing` may hold views into its paths, which must stay valid
  // until the last loop.
  Manifest rest;  // the files judged through the cache, without their segments
  rest.segment_size = manifest.segment_size;
  for (const FileEntry& entry : manifest.files) {
    if (fetched.contains(entry.path)) {
      if (!file_in_place(gate, entry.path, entry.size)) missing.insert(entry.path);
    } else if (entry.file_class == FileClass::SeedOnce) {
      // The player's own version is kept whatever its bytes or length: the
      // plan of a sync and of a repair alike fetch one only when it is gone.
      if (!file_in_place(gate, entry.path, std::nullopt)) missing.insert(entry.path);
    } else if (judge == InPlace::ByCache) {
      // Only collected here, so that one scan below judges all of them by digest.
      rest.files.push_back(FileEntry{entry.path, entry.size, entry.sha256, entry.file_class, {}});
    } else if (!file_in_place(gate, entry.path, entry.size)) {
      missing.insert(entry.path);
    }
  }
  if (!rest.files.empty()) {
    Cache cache = load_cache(gate);
    auto scan = scan_files(gate, rest, cache, cancel, 1);
    if (!scan) return fail(scan.error());
    for (const FileEntry& entry : rest.files) {
      if (!scan->maps_to(entry.path, entry.sha256)) missing.insert(entry.path);
    }
  }
  // The set has no useful order, so a second walk over the manifest reports the paths in manifest
  // order.
  std::vector<std::string_view> out;
  for (const FileEntry& entry : manifest.files) {
    if (missing.contains(entry.path)) out.push_back(entry.path);
  }
  return release_incomplete(out);
}

// No paths means success. Paths a and b give "sync aborted: a: incomplete; b: incomplete".
Status release_incomplete(const std::vector<std::string_view>& paths) {
  if (paths.empty()) return {};
  std::string joined;
  for (std::string_view path : paths) joined += fmt::format("{}{}: incomplete", joined.empty() ? "" : "; ", path);
  return fail(EngineError::other(fmt::format("sync aborted: {}", joined)));
}

}  // namespace qx
