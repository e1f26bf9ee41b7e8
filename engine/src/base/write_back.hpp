// Bringing many written files to the storage device at the cost of one
// flush: a run starts each file's write-back as the file is finished, and
// waits once, for the whole file system, before any record says the files
// are in place. One flush per file would cost a device round trip each.
//
// Synchronous; no shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace qx {

class UniqueFd;

// Starts writing the file's dirty pages to the device without waiting for
// them (a hint: it never fails and guarantees nothing by itself).
void start_write_back(const UniqueFd& file);

// The same for `length` bytes from `offset`: a piece of a large file can go
// to the device while the rest of the file is still arriving.
void start_write_back(const UniqueFd& file, std::uint64_t offset, std::uint64_t length);

// Waits until everything written to the file system that holds `folder`
// (file data, and the names and sizes of files renamed or created there) is
// on the device. Failure: kind Io naming the folder, for a folder that cannot
// be opened or a write-back error the file system reports.
Status flush_file_system(const std::filesystem::path& folder);

}  // namespace qx
