// Bringing many written files to the storage device at the cost of one
// flush: a run starts each file's write-back as the file is finished, and
// waits once, for the whole file system, before any record says the files
// are in place. One flush per file would cost a device round trip each.
//
// Synchronous; no shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qx {

class UniqueFd;

// Starts writing the file's dirty pages to the device without waiting for
// them (a hint: it never fails and guarantees nothing by itself).
void start_write_back(const UniqueFd& file);

// A stream's chunks gathered into writes of about kGatherBytes at consecutive
// offsets of one file. A file that several workers fill at once takes its
// lock once per write, and a write of a few kilobytes leaves a page half
// filled: chunk-sized writes made the workers queue on the file.
class GatheredWrites {
 public:
  static constexpr std::uint64_t kGatherBytes = 1024 * 1024;
  // A chunk of at least this much, with nothing gathered before it, is
  // written at once.
  static constexpr std::uint64_t kDirectBytes = 128 * 1024;

  // `expected`: the bytes the stream should bring, to size the buffer.
  GatheredWrites(const UniqueFd& file, std::uint64_t offset, std::uint64_t expected,
                 std::filesystem::path path = {});

  // Io naming the path when a write fails.
  Status add(std::string_view chunk);
  // Writes what is still gathered.
  Status finish();

 private:
  const UniqueFd& file_;
  std::uint64_t offset_;
  std::uint64_t expected_;
  std::filesystem::path path_;
  std::string gathered_;
};

// Waits until everything written to the file system that holds `folder`
// (file data, and the names and sizes of files renamed or created there) is
// on the device. Failure: kind Io naming the folder, for a folder that cannot
// be opened or a write-back error the file system reports.
Status flush_file_system(const std::filesystem::path& folder);

}  // namespace qx
