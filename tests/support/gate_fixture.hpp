// Small gates for the scan, plan, verification and download tests: a temp
// folder removed at the end, deterministic file contents, and manifest
// entries computed from those contents. Brings in support/test_files.hpp
// (put_file, get_file, TempDir) for its users.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/manifest_records.hpp"
#include "support/test_files.hpp"

namespace qx::test {

// A temp folder named "qx-gate-XXXXXX"; see TempDir.
class GateDir : public TempDir {
 public:
  GateDir() : TempDir("qx-gate") {}
};

// `size` pseudo-random bytes, the same for the same seed.
std::string pattern_bytes(std::uint64_t size, std::uint32_t seed);

// `count` files "f000.bin"... of pattern bytes, sizes growing by `step`,
// the same in `src` and in `gate`; their bytes in all.
std::uint64_t put_same_files(const std::filesystem::path& src, const std::filesystem::path& gate, int count,
                             std::uint64_t step);

// The manifest entry of `data` under `path`; with `segment_size` > 0 the
// entry carries one digest per segment.
FileEntry entry_for(std::string path, std::string_view data, std::uint64_t segment_size,
                    FileClass file_class = FileClass::Managed);

Manifest manifest_of(std::vector<FileEntry> files, std::uint64_t segment_size,
                     std::vector<std::string> removed = {});

}  // namespace qx::test
