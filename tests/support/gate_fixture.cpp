/*
 * Builds matching test data in memory and on disk: seeded bytes, files written to two trees, and
 * manifest records whose sizes and digests come from the bytes themselves. A test makes bytes,
 * describes them with entry_for and hands the entries to manifest_of. Both take a segment size and
 * neither compares them, so the caller must pass the same one to each.
 */
#include "support/gate_fixture.hpp"

#include <iterator>
#include <random>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/util.hpp"

namespace qx::test {

std::string pattern_bytes(std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  std::uint64_t i = 0;
  // Each draw fills eight bytes, lowest first, by shifting, so the result does not depend on the
  // host's byte order. A size of 20 takes two draws here and leaves i at 16.
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  // Supplies the last size % 8 bytes: for a size of 20, four bytes of a third draw.
  const std::uint64_t v = rng();
  for (int b = 0; i < size; ++i, ++b) out[i] = static_cast<char>(v >> (8 * b));
  return out;
}

std::uint64_t put_same_files(const std::filesystem::path& src, const std::filesystem::path& gate, int count,
                             std::uint64_t step) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    // The index sets both size and seed: with a step of 10, files 0, 1 and 2 have 1000, 1010 and
    // 1020 bytes.
    const std::string data = pattern_bytes(1000 + step * static_cast<std::uint64_t>(i), static_cast<std::uint32_t>(i));
    const std::string name = fmt::format("f{:03}.bin", i);
    put_file(src / name, data);
    put_file(gate / name, data);
    bytes += data.size();
  }
  return bytes;
}

FileEntry entry_for(std::string path, std::string_view data, std::uint64_t segment_size,
                    FileClass file_class) {
  FileEntry e;
  e.path = std::move(path);
  e.size = data.size();
  e.sha256 = sha256_hex(data);
  e.file_class = file_class;
  if (segment_size > 0) {
    std::vector<std::string> segs;
    // substr stops at the end of the data, so 2500 bytes in segments of 1000 give digests over
    // 1000, 1000 and 500 bytes.
    for (std::uint64_t off = 0; off < data.size(); off += segment_size) {
      segs.push_back(sha256_hex(data.substr(off, segment_size)));
    }
    e.segments = std::move(segs);
  }
  return e;
}

Manifest manifest_of(std::vector<FileEntry> files, std::uint64_t segment_size,
                     std::vector<std::string> removed) {
  Manifest m;
  m.product = "client";
  m.title = "Test";
  m.version = "1.0.0";
  m.segment_size = segment_size;
  m.totals.files = files.size();
  // Must run before the entries are moved out of `files` below.
  for (const FileEntry& f : files) m.totals.bytes += f.size;
  m.files.assign(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  m.removed = std::move(removed);
  return m;
}

}  // namespace qx::test
