// Small gates for the scan, plan, verification and download tests: a temp
// folder removed at the end, deterministic file contents, and manifest
// entries computed from those contents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest_records.hpp"

namespace qx::test {

// A fresh folder under the system temp folder (mkdtemp); removed with
// everything in it when the object goes away.
class GateDir {
 public:
  GateDir();
  GateDir(const GateDir&) = delete;
  GateDir& operator=(const GateDir&) = delete;
  ~GateDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// `size` pseudo-random bytes, the same for the same seed.
std::string pattern_bytes(std::uint64_t size, std::uint32_t seed);

// Writes a whole file, creating its folders.
void put_file(const std::filesystem::path& path, std::string_view data);
// The whole file; empty when it cannot be read.
std::string get_file(const std::filesystem::path& path);

// The manifest entry of `data` under `path`; with `segment_size` > 0 the
// entry carries one digest per segment.
FileEntry entry_for(std::string path, std::string_view data, std::uint64_t segment_size,
                    FileClass file_class = FileClass::Managed);

Manifest manifest_of(std::vector<FileEntry> files, std::uint64_t segment_size,
                     std::vector<std::string> removed = {});

}  // namespace qx::test
