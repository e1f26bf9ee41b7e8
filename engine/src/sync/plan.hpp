// What a schema 1 sync has to do: the unit of download work (`FetchTask`),
// the plan (`SyncPlan`) that compares a manifest with the digests the scan
// found, the segments of one file that must be fetched, and the refresh of
// the hash cache after a completed run.
//
// Every call here is synchronous and keeps no state between calls; any thread
// may call it. Per-segment hashing runs on the calling thread (the caller is
// the job's thread, which has nothing else to do meanwhile).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "records/manifest_records.hpp"
#include "sync/scan.hpp"

namespace qx {

// One unit of download work: one segment of a file (segment_sha256 present)
// or a whole file (segment_sha256 none; offset, length and index unused).
struct FetchTask {
  std::string path;          // manifest path, '/'-separated
  std::string file_sha256;   // digest of the whole target file
  std::optional<std::string> segment_sha256;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t index = 0;
  std::uint64_t size = 0;    // size of the whole target file
  std::uint32_t attempts = 0;

  bool is_segment() const { return segment_sha256.has_value(); }
  bool operator==(const FetchTask&) const = default;
};

// The result of the schema 1 plan and of the verification.
struct SyncPlan {
  std::vector<FetchTask> tasks;            // plan order
  std::vector<std::string> delete_paths;   // "removed" paths present in the gate and not
                                           // among the manifest's files, manifest order
  std::uint64_t bytes = 0;                 // sum of segment lengths and whole-file sizes
  std::uint64_t up_to_date = 0;
  std::uint64_t kept = 0;                  // present seed-once files left as they are
};

// Sum over the tasks of `length` (segment task) or `size` (whole-file task).
std::uint64_t plan_bytes(const std::vector<FetchTask>& tasks);

// Number of segments of a file: size / segment_size, a remainder counting as
// one more. 0 when segment_size is 0.
std::uint64_t segment_count(std::uint64_t size, std::uint64_t segment_size);

// The segment indices 0 .. n-1: every segment of a file with n segments.
std::vector<std::uint32_t> all_segments(std::size_t n);

// `count` pieces (offset, length): piece i starts at i * segment_size and runs
// to the smaller of the segment size and the end of the file.
std::vector<std::pair<std::uint64_t, std::uint64_t>> segment_ranges(std::uint64_t size,
                                                                    std::uint64_t segment_size,
                                                                    std::uint64_t count);

FetchTask whole_file_task(std::string_view path, std::uint64_t size, std::string_view file_sha256);
FetchTask segment_task(std::string_view path, std::string_view file_sha256, std::uint64_t size,
                       std::uint32_t index, std::uint64_t offset, std::uint64_t length,
                       std::string_view segment_sha256);

// Refuses a signed manifest whose segmented entries cannot be cut as they
// claim: kind Other, "manifest inconsistent: {path}: {reason}" for the first
// such entry (a segment size of 0 with bytes to cut, or a segment list whose
// length is not the segment count of the file; an empty list counts).
Status check_segments_consistent(const Manifest& manifest);

// Refuses a manifest that lists one path twice (two tasks would share one
// staging file): kind Other, "manifest inconsistent: {path}: listed twice" for
// the first repeat, paths compared as safe_relative_path makes them. An
// unsafe path is not compared: it is refused where it is joined.
Status check_paths_listed_once(const Manifest& manifest);

// The segments of one segmented file that must be fetched, ascending.
// Not present: the segments whose flag is false in the staging file's fitting
// ledger; every segment when there is no fitting ledger or it marks all done
// (the download then finishes the staging file without fetching).
// Present: every segment when the file's length differs from `size`, else the
// segments whose digest on disk differs; none when the file is intact (every
// segment and the whole digest match); every segment when all segments match
// but the whole digest does not (the segment list cannot repair it).
// Errors: "unsafe path: {}" (Other); the metadata read or hash of a present
// file (Io).
Result<std::vector<std::uint32_t>> needed_segments(const std::filesystem::path& gate,
                                                   std::string_view path,
                                                   std::string_view file_sha256,
                                                   const std::vector<std::string>& segment_sha256,
                                                   std::uint64_t size, std::uint64_t segment_size,
                                                   bool present);
Result<std::vector<std::uint32_t>> needed_segments(const std::filesystem::path& gate,
                                                   std::string_view path,
                                                   std::string_view file_sha256,
                                                   const SegmentDigests::List& segment_sha256,
                                                   std::uint64_t size, std::uint64_t segment_size,
                                                   bool present);

// The plan of a schema 1 sync from the scan's digests. Errors: an
// inconsistent manifest (see check_paths_listed_once and
// check_segments_consistent), an unsafe path in an entry or in "removed", and
// the Io errors of needed_segments; "cancelled" (Cancelled) when `cancel` is set
// before a file's segments are looked at (`cancel`, when given, must outlive
// the call).
Result<SyncPlan> plan_v1(const std::filesystem::path& gate, const Manifest& manifest,
                         const ScanResult& local, const std::atomic<bool>* cancel = nullptr);

// After a run of `plan` that verified every file: records the manifest's
// digest for every file whose length on disk is the manifest's, with its
// current size and mtime, without hashing; other entries stay. A seed-once
// file counts only when the plan fetched it: one the player kept holds the
// player's bytes, whatever its length. Returns save_cache's error.
Status refresh_hash_cache(const std::filesystem::path& gate, const Manifest& manifest, const SyncPlan& plan);

// How the closing check judges the managed files a run did not fetch.
enum class InPlace : std::uint8_t {
  // They hold the signed bytes, judged through the hash cache as the plan's
  // scan left it (a file changed since is hashed again).
  ByCache,
  // They stand as regular files of the manifest's size (a run whose plan
  // hashed every file without keeping the cache: hashing all again would
  // double its time).
  BySize,
};

// One file of a release as the closing checks see it: a regular file at the
// gate path `path` (a path safe_relative_path refuses never is), and with
// `size` given, of that length.
bool file_in_place(const std::filesystem::path& gate, std::string_view path, std::optional<std::uint64_t> size);

// The closing check of a run of `plan` (a sync's or a repair's), before
// anything records it: fails with "sync aborted: {path}: incomplete" (each
// such file in manifest order, joined by "; ") when a file of the manifest
// does not stand in place, as when something removed it while the run went
// on. Every run judges each file class alike: a file the run fetched must
// stand as a regular file of the manifest's size (the run checked its
// bytes); a seed-once file it did not fetch need only be there (the player's
// version is kept, whatever its length); the other files are judged as
// `judge` says. Also the errors of scan_files ("cancelled" once `cancel` is
// set).
Status check_release_in_place(const std::filesystem::path& gate, const Manifest& manifest, const SyncPlan& plan,
                              InPlace judge, const std::atomic<bool>* cancel);

// The closing check's failure for `paths` (none: success): "sync aborted:
// {path}: incomplete", each path in the order given, joined by "; ".
Status release_incomplete(const std::vector<std::string_view>& paths);

}  // namespace qx
