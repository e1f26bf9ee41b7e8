// What a gate holds of a schema 1 release: the digest of every manifest file
// on disk, taken from the hash cache while a file's size and mtime are
// unchanged and hashed (several files at once, one per worker) otherwise.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "records/gate_state.hpp"
#include "base/error.hpp"
#include "base/job_control.hpp"
#include "records/manifest_records.hpp"
#include "sync/scan_result.hpp"

namespace qx {

// ScanResult: manifest path (as written in the manifest) -> digest of the
// file on disk, or none when the file is missing or could not be read. One
// key per path. The result refers to the manifest's file list: the manifest
// must outlive it, unchanged (a temporary manifest is refused).

// At most this many files are hashed at once by a scan.
inline constexpr std::size_t kScanParallelHashes = 8;

// Scans the gate for every file of the manifest. Updates `cache` in place
// (entries of freshly hashed files take the size and mtime read before the
// hash; no entry is ever removed); neither loads nor saves it.
// Errors: "unsafe path: {}" (Other) for the first unsafe manifest path, before
// anything is read or the cache changes; "hash task panicked" (Other) when a
// hash job fails abnormally; "cancelled" (Cancelled) when `cancel` (checked
// before each file is hashed) is set, with the cache holding what was hashed;
// "scan result full" or "path table full" (Other) for a list past the tables'
// 32-bit rows (4 Gi paths, 4 GiB of text).
// A missing or unreadable file, and anything but a regular file at a path (a
// folder, a named pipe, a device), is not an error: it maps to none.
// Hashes up to `workers` files at once (at least one, at most
// kScanParallelHashes), each on a worker of its own; cores of the workers that
// no file keeps busy go to the segment digests of the files in flight.
// Blocks the calling thread; not to be called twice at once on one cache.
// `cancel`, when given, must outlive the call; any thread may set it.
// `progress`, when given, counts every file as it is settled (vouched for by
// the cache, missing, or hashed): done_units by one, done_bytes by the size
// the manifest gives it; it must outlive the call.
Result<ScanResult> scan_files(const std::filesystem::path& gate, const Manifest& manifest,
                              Cache& cache, const std::atomic<bool>* cancel = nullptr,
                              std::size_t workers = kScanParallelHashes, JobProgress* progress = nullptr);
Result<ScanResult> scan_files(const std::filesystem::path& gate, const Manifest&& manifest, Cache& cache,
                              const std::atomic<bool>* cancel = nullptr,
                              std::size_t workers = kScanParallelHashes, JobProgress* progress = nullptr) = delete;

// The scan as a sync runs it: load_cache (missing or invalid gives an empty
// cache), scan_files, then save_cache with the cache as the scan left it
// (a failure to save is ignored). Errors: those of scan_files, with the cache
// not saved. Blocks the calling thread.
Result<ScanResult> scan_with_cache(const std::filesystem::path& gate, const Manifest& manifest,
                                   const std::atomic<bool>* cancel = nullptr,
                                   std::size_t workers = kScanParallelHashes);
Result<ScanResult> scan_with_cache(const std::filesystem::path& gate, const Manifest&& manifest,
                                   const std::atomic<bool>* cancel = nullptr,
                                   std::size_t workers = kScanParallelHashes) = delete;

}  // namespace qx
