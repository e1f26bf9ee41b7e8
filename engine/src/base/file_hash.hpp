// SHA-256 digests of files, whole and per fixed-size segment, in one read
// pass; a large file is read on one thread and hashed on others.
//
// Blocking work: callers run it on the blocking pool. Any thread may call;
// nothing is shared between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/threads.hpp"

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

// Hashes a file in one read pass, whole and (when `segment_size` is given,
// which must be >= 1) per segment. When `progress` is given, it is set (not
// added to) to this file's bytes read so far after every chunk; it may be read
// by any thread meanwhile and must outlive the call. The first open or read
// error is returned (kind Io), never a partial digest. Only a regular file is
// read: the open never blocks, a folder fails with the system's "Is a
// directory" and any other kind (a named pipe, a device, also behind a
// symbolic link) with kind Io, "{path}: not a regular file". A file of 2 MiB or more
// is hashed on one or two threads of the call's own, joined before it returns;
// when one cannot be started the call fails with kind Other, "{path}: cannot
// start hashing thread: {reason}".
Result<FileDigest> hash_file_progress(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> segment_size,
                                      std::atomic<std::uint64_t>* progress);
Result<FileDigest> hash_file(const std::filesystem::path& path,
                             std::optional<std::uint64_t> segment_size = std::nullopt);

// Where a file is hashed: a file of 2 MiB or more on threads of the call's own
// (the read overlapping the hashing), or every file on the calling thread
// alone, for callers that keep each of their workers busy with a file of its
// own (extra threads there only add hand-overs between cores).
enum class HashThreads { kMayStart, kCallingThread };

Result<FileDigest> hash_file(const std::filesystem::path& path, std::optional<std::uint64_t> segment_size,
                             HashThreads threads);

// How the hasher starts a thread: runs `work` (handed the thread's stop token)
// on a new std::jthread, or returns the system's reason none could start.
using StartThread =
    std::function<tl::expected<std::jthread, std::string>(std::function<void(std::stop_token)> work)>;

// hash_file_progress with its threads started through `start`: the seam where
// a test makes a thread start fail. `start` is called on the calling thread only.
Result<FileDigest> hash_file_with(const std::filesystem::path& path, std::optional<std::uint64_t> segment_size,
                                  std::atomic<std::uint64_t>* progress, const StartThread& start);

}  // namespace qx
