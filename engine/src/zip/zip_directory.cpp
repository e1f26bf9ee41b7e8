/*
 * Parses the zip structures the extractor needs straight from their little-endian bytes.
 * read_directory finds the end record, loads the central directory it points to and turns each
 * record into a ZipEntry. data_offset later goes from such an entry to its local header to find
 * where the data starts. Both read through ArchiveFile, and lengths taken from the archive are
 * checked before they are used to index the directory buffer.
 */
#include "zip/zip_directory.hpp"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "base/file_meta.hpp"
#include "base/utf8.hpp"

namespace qx::zip {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEocdSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
// The fixed parts only: names, extra fields and comments of variable length come after them.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// ZIP64 moves the real value elsewhere and leaves these markers behind.
constexpr std::uint16_t kZip64Count = 0xFFFF;
constexpr std::uint32_t kZip64Value = 0xFFFFFFFF;

// Built byte by byte, so neither alignment nor the host's byte order matters: 0x34 0x12 gives
// 0x1234.
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int when shifted by 24.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

EngineError unexpected_eof(const fs::path& path) {
  return EngineError::io(fmt::format("{}: unexpected end of file", path.string()));
}

}  // namespace

Result<ArchiveFile> ArchiveFile::open(const fs::path& path) {
  auto fd = open_read(path);
  if (!fd) return fail(fd.error());
  return ArchiveFile(path, std::move(*fd));
}

Result<std::uint64_t> ArchiveFile::length() const {
  return file_length(fd_, path_);
}

Status ArchiveFile::read_exact(std::uint64_t offset, std::uint8_t* out, std::size_t size) const {
  return read_exact_at(fd_, std::as_writable_bytes(std::span(out, size)), offset, path_);
}

Result<std::vector<ZipEntry>> read_directory(const fs::path& archive) {
  const std::string where = archive.string();
  auto file = ArchiveFile::open(archive);
  if (!file) return fail(file.error());
  auto length = file->length();
  if (!length) return fail(length.error());
  if (*length < kEocdSize) return fail(EngineError::other(fmt::format("{}: too small to be a zip", where)));

  std::uint8_t eocd[kEocdSize];
  if (auto st = file->read_exact(*length - kEocdSize, eocd, kEocdSize); !st) return fail(st.error());
  // The record is looked for only in the last 22 bytes, so an archive with a trailing comment is
  // refused: a 10-byte comment would make the read start 10 bytes into the record.
  if (le32(eocd) != kEocdSignature) {
    return fail(EngineError::other(fmt::format("{}: EOCD not at end of file", where)));
  }
  const std::uint16_t count = le16(eocd + 10);
  const std::uint32_t dir_size = le32(eocd + 12);
  const std::uint32_t dir_offset = le32(eocd + 16);
  const auto zip64 = [&] { return fail(EngineError::other(fmt::format("{}: zip64 not supported", where))); };
  if (count == kZip64Count || dir_size == kZip64Value || dir_offset == kZip64Value) return zip64();
  // Checked before allocating, so a forged size cannot make us reserve memory.
  if (std::uint64_t{dir_offset} + dir_size > *length) return fail(unexpected_eof(archive));

  // The check above limits this size to the file's length.
  std::vector<std::uint8_t> dir(dir_size);
  if (auto st = file->read_exact(dir_offset, dir.data(), dir.size()); !st) return fail(st.error());

  std::vector<ZipEntry> entries;
  entries.reserve(count);
  std::size_t pos = 0;
  while (entries.size() < count) {
    // The order matters. The extra and comment lengths are added to pos unchecked, so it can land
    // past the end, and the first test keeps the subtraction from wrapping. In a directory of 60
    // bytes, a first record with a 4-byte name and 20 extra bytes moves pos to 70, and a second
    // record is then refused.
    if (pos > dir.size() || dir.size() - pos < kCentralHeaderSize || le32(&dir[pos]) != kCentralSignature) {
      return fail(EngineError::other(fmt::format("{}: malformed central directory", where)));
    }
    const std::uint8_t* h = &dir[pos];
    ZipEntry entry;
    entry.method = le16(h + 10);
    entry.crc32 = le32(h + 16);
    const std::uint32_t compressed = le32(h + 20);
    const std::uint32_t uncompressed = le32(h + 24);
    const std::size_t name_len = le16(h + 28);
    const std::size_t extra_len = le16(h + 30);
    const std::size_t comment_len = le16(h + 32);
    const std::uint32_t local_offset = le32(h + 42);
    if (compressed == kZip64Value || uncompressed == kZip64Value || local_offset == kZip64Value) return zip64();
    // The loop's check left at least a full header here, so the subtraction cannot wrap. The name
    // must fit because it is read from the buffer just below.
    if (dir.size() - pos - kCentralHeaderSize < name_len) {
      return fail(EngineError::other(fmt::format("{}: truncated central name", where)));
    }
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.local_offset = local_offset;
    entry.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len));
    entries.push_back(std::move(entry));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return entries;
}

Result<std::uint64_t> data_offset(const ArchiveFile& archive, const ZipEntry& entry) {
  std::uint8_t local[kLocalHeaderSize];
  if (auto st = archive.read_exact(entry.local_offset, local, kLocalHeaderSize); !st) return fail(st.error());
  if (le32(local) != kLocalSignature) {
    return fail(EngineError::other(fmt::format("{}: bad local header", entry.name)));
  }
  if (entry.method != kMethodStored && entry.method != kMethodZstd) {
    return fail(EngineError::other(fmt::format("{}: unsupported zip method {}", entry.name, entry.method)));
  }
  // The name and extra lengths come from the local header, as its extra field may differ in length
  // from the central one. An offset of 1000 with an 8-byte name and 4 extra bytes gives 1042. The
  // sum is not compared with the file's length; a read past the end fails in read_exact.
  return entry.local_offset + kLocalHeaderSize + le16(local + 26) + le16(local + 28);
}

EngineError size_mismatch(const ZipEntry& entry) {
  return EngineError::integrity(fmt::format("{}: unpacked size mismatch", entry.name));
}

// The dynamic type picks the error kind. A std::system_error that is not a file system error, such
// as a thread that could not start, falls through to the last line.
EngineError caught_error(const fs::path& archive, const std::exception& error) {
  if (const auto* file_error = dynamic_cast<const fs::filesystem_error*>(&error)) return io_error(*file_error);
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    return EngineError::other(fmt::format("{}: out of memory", archive.string()));
  }
  return EngineError::other(fmt::format("{}: {}", archive.string(), error.what()));
}

// Sizes are compared first because std::equal reads as many characters from b as a has. The casts
// matter because std::tolower is undefined for negative char values.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace qx::zip
