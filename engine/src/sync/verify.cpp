/*
 * Compares files on disk with a manifest and turns the differences into fetch tasks. verify_files
 * checks the manifest, resolves the paths and passes two callbacks to hash_files_bounded: one gets
 * a verdict from verify_file_task, the other turns it into tasks or a count of clean files. The
 * gate is only read here, and the byte total is computed once all verdicts are in.
 */
#include "sync/verify.hpp"

#include <algorithm>
#include <optional>

#include "base/file_hash.hpp"
#include "base/test_points.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

bool has_pieces(const FileEntry& entry) { return entry.segments && !entry.segments->empty(); }

void append_segments(std::vector<FetchTask>& tasks, const FileEntry& entry,
                     std::uint64_t segment_size, const std::vector<std::uint32_t>& which) {
  // The ranges are indexed by segment number, so each number in `which` must be below the entry's
  // segment count.
  const auto pieces = segment_ranges(entry.size, segment_size, entry.segments->size());
  for (std::uint32_t i : which) {
    tasks.push_back(segment_task(entry.path, entry.sha256.str(), entry.size, i, pieces[i].first,
                                 pieces[i].second, (*entry.segments)[i].str()));
  }
}

}  // namespace

FileVerdict verify_file_task(const FileEntry& entry, const std::filesystem::path& full_path,
                             std::uint64_t segment_size, const std::atomic<bool>* cancel, std::size_t threads) {
  using Kind = FileVerdict::Kind;
  if (!regular_file_at(full_path)) return {Kind::Missing, {}};
  const bool segmented = has_pieces(entry);
  HashOptions options;
  if (segmented) options.segment_size = segment_size;
  options.cancel = cancel;
  options.threads = threads;
  auto digest = hash_file(full_path, options);
  if (!digest) return {Kind::Missing, {}};
  const std::size_t n = segmented ? entry.segments->size() : 0;
  // A wrong size settles the matter without comparing segments: a segmented file gets all of them,
  // even those whose bytes might still match.
  if (digest->size != entry.size) {
    return segmented ? FileVerdict{Kind::Segments, all_segments(n)} : FileVerdict{Kind::Whole, {}};
  }
  // A matching whole digest is enough; the segment digests are consulted only to narrow down a
  // mismatch.
  if (digest->sha256 == entry.sha256) return {Kind::Clean, {}};
  if (!segmented) return {Kind::Whole, {}};
  // Equal counts are what keep the index into digest->segments in range in the loop below.
  if (digest->segments.size() != n) return {Kind::Segments, all_segments(n)};
  std::vector<std::uint32_t> differ;
  // With 4 segments of which the second and last differ, the verdict lists 1 and 3, ascending
  // because the loop is.
  for (std::size_t i = 0; i < n; ++i) {
    if (digest->segments[i] != (*entry.segments)[i]) differ.push_back(static_cast<std::uint32_t>(i));
  }
  // All segments match, the whole does not: only a full fetch can mend it.
  if (differ.empty()) differ = all_segments(n);
  return {Kind::Segments, std::move(differ)};
}

void file_tasks(std::vector<FetchTask>& tasks, const FileEntry& entry, std::uint64_t segment_size) {
  if (!has_pieces(entry)) {
    tasks.push_back(whole_file_task(entry.path, entry.size, entry.sha256.str()));
    return;
  }
  append_segments(tasks, entry, segment_size, all_segments(entry.segments->size()));
}

Result<SyncPlan> verify_files(const std::filesystem::path& gate, const Manifest& manifest,
                              const std::atomic<bool>* cancel, std::size_t workers, JobProgress* progress) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // Both checks run before any file is read, so an inconsistent manifest costs no hashing.
  if (auto ok = check_paths_listed_once(manifest); !ok) return fail(ok.error());
  if (auto ok = check_segments_consistent(manifest); !ok) return fail(ok.error());
  std::vector<std::filesystem::path> full;
  full.reserve(manifest.files.size());
  for (const FileEntry& entry : manifest.files) {
    auto rel = safe_relative_path(entry.path);
    // A refused path still gets an entry, since both callbacks use one index for full and
    // manifest.files.
    full.push_back(rel ? gate / *rel : gate / std::filesystem::path());
  }

  SyncPlan plan;
  // Neither plan nor this flag has a lock, so calls of the settling callback, which changes both,
  // must not overlap.
  bool panicked = false;
  hash_files_bounded(
      manifest.files.size(), std::min(workers, kVerifyParallelHashes), workers,
      [&](std::size_t i, std::size_t threads) -> std::optional<FileVerdict> {
        // A cancelled check skips the files it has not read yet.
        if (cancelled()) return FileVerdict{};
        before_file_check(cancel);
        return verify_file_task(manifest.files[i], full[i], manifest.segment_size, cancel, threads);
      },
      [&](std::size_t i, std::optional<FileVerdict> verdict) {
        // Verdicts that arrive after a cancel are dropped: a skipped or half-read file comes back
        // as Missing and would otherwise be planned as a fetch.
        if (cancelled()) return;
        // An empty verdict comes from the last callback and stands for a failed job. The flag only
        // notes it; the error is returned after the run.
        if (!verdict) {
          panicked = true;
          return;
        }
        const FileEntry& entry = manifest.files[i];
        if (progress != nullptr) {
          progress->done_units.fetch_add(1);
          progress->count_done(entry.size);
        }
        // A damaged seed-once file counts towards progress but adds neither a task nor to
        // up_to_date, so clean files and files with tasks may not sum to the manifest's count.
        const bool seed_once = entry.file_class == FileClass::SeedOnce;
        switch (verdict->kind) {
          case FileVerdict::Kind::Clean:
            ++plan.up_to_date;
            break;
          case FileVerdict::Kind::Missing:
            file_tasks(plan.tasks, entry, manifest.segment_size);
            break;
          case FileVerdict::Kind::Whole:
            if (!seed_once) plan.tasks.push_back(whole_file_task(entry.path, entry.size, entry.sha256.str()));
            break;
          case FileVerdict::Kind::Segments:
            if (!seed_once) append_segments(plan.tasks, entry, manifest.segment_size, verdict->segments);
            break;
        }
      },
      [] { return std::optional<FileVerdict>{}; });
  // Cancellation is tested first, so it is the error reported when a job has failed as well.
  // Either way the partial plan is discarded.
  if (cancelled()) return fail(EngineError::cancelled());
  if (panicked) return fail(EngineError::other("hash task panicked"));
  plan.bytes = plan_bytes(plan.tasks);
  return plan;
}

}  // namespace qx
