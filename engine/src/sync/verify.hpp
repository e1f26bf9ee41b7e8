// The check of a schema 1 gate against its manifest, always by reading every
// file (the hash cache is neither used nor changed), and the repair plan
// that fetches exactly what is missing or damaged.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/job_control.hpp"
#include "records/manifest_records.hpp"
#include "sync/plan.hpp"

namespace qx {

// At most this many files are read at once by a verification.
inline constexpr std::size_t kVerifyParallelHashes = 4;

// The outcome of one file's check.
struct FileVerdict {
  enum class Kind : std::uint8_t {
    Clean,     // the manifest's size and digest
    Missing,   // no regular file there, or it could not be read
    Whole,     // an unsegmented file whose size or digest differs
    Segments,  // the segments to fetch (ascending) of a segmented file
  };
  Kind kind = Kind::Missing;
  std::vector<std::uint32_t> segments;

  bool operator==(const FileVerdict&) const = default;
};

// Checks one file at `full_path` (the gate joined with the entry's safe path;
// a refused path is the gate itself, which is never a regular file). A
// segmented entry whose segments all match while its whole digest differs
// gets every segment. Reads the file once, on up to `threads` threads
// (HashOptions::threads); a set `cancel` ends the read early (the verdict is
// then Missing; the caller looks at `cancel`). Blocks the calling thread.
FileVerdict verify_file_task(const FileEntry& entry, const std::filesystem::path& full_path,
                             std::uint64_t segment_size, const std::atomic<bool>* cancel = nullptr,
                             std::size_t threads = 0);

// Appends every task of the entry: one whole-file task when it has no
// segments (or an empty list), else one segment task per segment in order.
void file_tasks(std::vector<FetchTask>& tasks, const FileEntry& entry, std::uint64_t segment_size);

// Verifies every file of the manifest and returns the repair plan: tasks in
// the order the checks finished (segments of one file ascending), no
// deletions, up_to_date = clean files, kept = 0. A damaged seed-once file is
// left alone (no task, not clean); a missing one is fetched.
// Errors: an inconsistent manifest (check_paths_listed_once,
// check_segments_consistent), "hash task panicked", "cancelled" (Cancelled) when
// `cancel` is set (checked before each file and while one is read; `cancel`,
// when given, must outlive the call). Unreadable files are not errors: they
// are Missing. Reads up to `workers` files at once (at least one, at most
// kVerifyParallelHashes); cores of the workers that no file keeps busy go to
// the segment digests of the files in flight (hash_files_bounded). With
// `progress`, each file counts one unit and its listed size in bytes there
// as its check ends, so a long check shows how far it has come.
Result<SyncPlan> verify_files(const std::filesystem::path& gate, const Manifest& manifest,
                              const std::atomic<bool>* cancel = nullptr,
                              std::size_t workers = kVerifyParallelHashes, JobProgress* progress = nullptr);

}  // namespace qx
