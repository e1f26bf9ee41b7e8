// A zip writer for tests and test tools: stored (method 0) and Zstandard
// (method 93) entries, streamed so that a multi-gigabyte entry needs no more
// memory than a small one. No Debian tool writes method 93, so fixtures and
// the test publisher make those archives here.
//
// Failures throw std::runtime_error (test code only). One writer per archive;
// not thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/util.hpp"

namespace qx::test {

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipZstd = 93;

class ZipWriter {
 public:
  // Creates (or truncates) the archive. `zstd_level` applies to method 93.
  explicit ZipWriter(const std::filesystem::path& path, int zstd_level = 3);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds an entry from memory or from a file (read in chunks).
  void add(std::string_view name, std::string_view data, std::uint16_t method);
  void add_file(std::string_view name, const std::filesystem::path& source, std::uint16_t method);
  // Writes the central directory and the end record (with `comment`, which a
  // well-formed archive for the launcher never has). Nothing may follow.
  void finish(std::string_view comment = {});

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint16_t method = 0;
  };
  template <class Read>
  void add_stream(std::string_view name, std::uint64_t size, std::uint16_t method, Read&& read);
  void put(std::string_view bytes);

  std::filesystem::path path_;
  UniqueFd file_;
  std::uint64_t offset_ = 0;
  int level_;
  std::vector<Central> entries_;
  bool finished_ = false;
};

// Writes a whole archive of in-memory entries, all with one method.
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries, std::uint16_t method,
               std::string_view comment = {});

}  // namespace qx::test
