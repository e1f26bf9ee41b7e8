// The parts of a zip archive the extractor reads: the end record, the
// central directory and the local header in front of each entry's data, with
// the checks and failure texts zipx.hpp lists for them. Internal to the
// extractor (zip/*); the public contract is zipx.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/util.hpp"

namespace qx::zip {

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodZstd = 93;

// One central directory record: its sizes and CRC-32 govern the entry.
struct ZipEntry {
  std::string name;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
  std::uint64_t local_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
};

// The archive, read with positional reads only, so any number of threads may
// read it at once. Move-only.
class ArchiveFile {
 public:
  // Io error naming the path when it cannot be opened.
  static Result<ArchiveFile> open(const std::filesystem::path& path);

  // The file's length; Io error on failure.
  Result<std::uint64_t> length() const;

  // Reads exactly `size` bytes at `offset`. A short file fails with kind Io,
  // "{archive}: unexpected end of file"; a system error with kind Io.
  Status read_exact(std::uint64_t offset, std::uint8_t* out, std::size_t size) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  ArchiveFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// The entries of `archive`'s central directory, in directory order. Fails
// with kind Other: "{archive}: too small to be a zip", "... EOCD not at end
// of file", "... malformed central directory", "... truncated central name",
// "... zip64 not supported"; kind Io for system errors and for a directory
// that reaches past the end of the file ("{archive}: unexpected end of file").
Result<std::vector<ZipEntry>> read_directory(const std::filesystem::path& archive);

// Where `entry`'s data begins, once its local header and method are checked:
// kind Other "{entry}: bad local header" or "{entry}: unsupported zip method
// {n}" (method other than 0 and 93); kind Io when the header cannot be read.
Result<std::uint64_t> data_offset(const ArchiveFile& archive, const ZipEntry& entry);

// Hex digests compared without regard to letter case.
bool same_digest(std::string_view a, std::string_view b);

// Kind Integrity, "{entry}: unpacked size mismatch".
EngineError size_mismatch(const ZipEntry& entry);

// The error for `error`, caught while working on `archive`: a file system
// error as kind Io, "{archive}: out of memory", else "{archive}: {what}"
// (kind Other).
EngineError caught_error(const std::filesystem::path& archive, const std::exception& error);

}  // namespace qx::zip
