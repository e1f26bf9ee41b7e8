// SHA-256 digests of files, whole and per fixed-size segment, in one read
// pass; a large file is read on one thread and hashed on others; many files
// are hashed one per worker.
//
// Blocking work: callers run it on the blocking pool. Any thread may call;
// nothing is shared between calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/error.hpp"
#include <tl/expected.hpp>


namespace qx {

// The digest of a file: whole-file SHA-256 (lower-case hex), the bytes read,
// and one digest per segment in file order (segment i covers bytes
// [i*N, min((i+1)*N, size)); no empty trailing segment; empty when no segment
// size was asked for, or the file is empty).
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<std::string> segments;

  bool operator==(const FileDigest&) const = default;
};

// How one file is hashed.
struct HashOptions {
  // Also one digest per segment of this many bytes (>= 1) when given.
  std::optional<std::uint64_t> segment_size;
  // Set (not added to) to this file's bytes read so far after every chunk;
  // any thread may read it meanwhile. Must outlive the call.
  std::atomic<std::uint64_t>* progress = nullptr;
  // Looked at after every chunk: once set, the call ends with "cancelled"
  // (kind Other) without reading further. Must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // Threads the call may keep busy for a file of 2 MiB or more: 1 hashes on
  // the calling thread alone (for callers that keep every core busy with a
  // file each); 0 or 2 read on the calling thread and hash the whole file on
  // a thread of its own and the segments on another; n > 2 spreads the
  // segments over n - 1 threads beside the whole-file one (the whole digest
  // is one sequential pass and bounds the time). A smaller file is always
  // hashed on the calling thread.
  std::size_t threads = 0;
};

// Hashes a file in one read pass, whole and per segment. The first open or
// read error is returned (kind Io), never a partial digest. Only a regular
// file is read: the open never blocks, a folder fails with the system's "Is a
// directory" and any other kind (a named pipe, a device, also behind a
// symbolic link) with kind Io, "{path}: not a regular file". Threads of the
// call's own are joined before it returns; when one cannot be started the
// call fails with kind Other, "{path}: cannot start hashing thread: {reason}".
// Memory stays at 4 MiB plus 1 MiB per segment hasher, whatever the file size.
Result<FileDigest> hash_file(const std::filesystem::path& path, const HashOptions& options);
Result<FileDigest> hash_file_progress(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> segment_size,
                                      std::atomic<std::uint64_t>* progress);
Result<FileDigest> hash_file(const std::filesystem::path& path,
                             std::optional<std::uint64_t> segment_size = std::nullopt);

// How the hasher starts a thread: runs `work` (handed the thread's stop token)
// on a new std::jthread, or returns the system's reason none could start.
using StartThread =
    std::function<tl::expected<std::jthread, std::string>(std::function<void(std::stop_token)> work)>;

// The starter hash_file uses: runs `work` on a new std::jthread, or gives the
// system's reason none could start.
tl::expected<std::jthread, std::string> start_hash_thread(std::function<void(std::stop_token)> work);

// hash_file with its threads started through `start`: the seam where a test
// makes a thread start fail. `start` is called on the calling thread only.
Result<FileDigest> hash_file_with(const std::filesystem::path& path, const HashOptions& options,
                                  const StartThread& start);

// Two files hashed whole (no segments) on the calling thread, their pieces
// side by side: about the time of hashing one where the CPU allows. Each
// result is what hash_file(path, {.cancel = cancel, .threads = 1}) gives
// for that file alone.
std::pair<Result<FileDigest>, Result<FileDigest>> hash_two_files(const std::filesystem::path& a,
                                                                 const std::filesystem::path& b,
                                                                 const std::atomic<bool>* cancel = nullptr);

// The cores this process may run on.
std::size_t usable_cores();

// The cores a hashing run of `workers` workers keeps busy: the workers, at
// least one, and no more than the cores this process may run on.
inline std::size_t hashing_cores(std::size_t workers) {
  return std::min(std::max<std::size_t>(1, workers), usable_cores());
}

// The threads (HashOptions::threads) for one file when `left` files (it and
// those not started yet) remain for `busy` hashing workers: 1 while every
// worker still has a file of its own, otherwise the idle workers' share.
std::size_t hash_threads_for(std::size_t left, std::size_t busy);

// Hashes `count` files, at most `files_at_once` at a time (at least one) on
// threads of the blocking pool, in index order: `hash(i, threads)` hashes file
// i with `threads` as hash_threads_for gives it for the files then in flight
// and the cores for `workers` (one file per core while every core has one;
// otherwise the idle cores go to the files' segment digests). `take` and
// `on_throw` as for run_bounded.
template <class Hash, class Take, class OnThrow>
void hash_files_bounded(std::size_t count, std::size_t files_at_once, std::size_t workers, Hash&& hash,
                        Take&& take, OnThrow&& on_throw) {
  files_at_once = std::max<std::size_t>(1, files_at_once);
  const std::size_t busy = hashing_cores(workers);
  run_bounded(
      count, files_at_once,
      [&](std::size_t i) { return hash(i, hash_threads_for(std::min(count - i, files_at_once), busy)); },
      std::forward<Take>(take), std::forward<OnThrow>(on_throw));
}

}  // namespace qx
