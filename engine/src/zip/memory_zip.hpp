// The reader for the patcher tool's source archive: a zip held whole in
// memory, read entry by entry through libzip and streamed out in pieces, so
// memory stays flat whatever an entry unpacks to.
//
// It reads what libzip reads (stored and deflate entries, ZIP64, archive
// comments), after libzip's consistency check of the directory against the
// local headers (ZIP_CHECKCONS). It refuses, with kind Other:
// - an archive that check or the directory reader rejects ("bad archive:
//   {libzip's text}");
// - before any entry is read, an entry whose unpacked size (as the directory
//   gives it) is over the entry limit, and the entry at which the unpacked
//   sizes add up past the archive limit ("bad archive: {entry}: unpacked size
//   {n} over the entry limit of {m} bytes" and "bad archive: {entry}: archive
//   unpacks to more than {m} bytes");
// - while an entry is streamed, data that runs past the unpacked size the
//   directory gives, or stops short of it ("bad archive: {entry}: unpacked
//   size mismatch"), checked before the piece past the size is handed on;
// - an entry libzip cannot open (libzip's text).
// Data that does not read back (a CRC or decompression fault) fails with kind
// Io, "{label}: {libzip's text}". It writes nothing and judges no entry name;
// the caller decides which names it takes and how.
//
// Objects belong to one thread at a time. The archive's bytes are read in
// place: they must outlive the MemoryZip and every entry opened from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qx {

class MemoryZip;

// What one archive may unpack to: each entry, and all entries together.
struct UnpackLimits {
  std::uint64_t entry_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total_bytes = std::numeric_limits<std::uint64_t>::max();
};

// One opened entry of a MemoryZip. Move-only; closes the entry when dropped.
class MemoryZipEntry {
 public:
  MemoryZipEntry(MemoryZipEntry&&) noexcept;
  MemoryZipEntry& operator=(MemoryZipEntry&&) noexcept;
  ~MemoryZipEntry();

  // The name as the archive writes it; none when the archive has none.
  const std::optional<std::string>& name() const { return name_; }
  // The unpacked size the directory gives.
  std::uint64_t size() const { return size_; }

  // Hands the entry's data to `sink` in pieces of at most 64 KiB, in order;
  // the first failure (the sink's included) ends the read. `label` names the
  // entry in an error.
  using Sink = std::function<Status(std::string_view piece)>;
  Status stream(std::string_view label, const Sink& sink);

 private:
  friend class MemoryZip;
  struct Handle;
  MemoryZipEntry(std::unique_ptr<Handle> handle, std::optional<std::string> name, std::uint64_t size);
  std::unique_ptr<Handle> handle_;
  std::optional<std::string> name_;
  std::uint64_t size_ = 0;
};

class MemoryZip {
 public:
  // Opens the archive in `data` (read in place, see above) and checks the
  // directory's unpacked sizes against `limits`.
  static Result<MemoryZip> open(std::string_view data, const UnpackLimits& limits = {});

  MemoryZip(MemoryZip&&) noexcept;
  MemoryZip& operator=(MemoryZip&&) noexcept;
  ~MemoryZip();

  // The number of entries in the directory.
  std::size_t size() const;
  // Opens entry `index` (below size()) for reading.
  Result<MemoryZipEntry> entry(std::size_t index) const;

 private:
  struct Handle;
  explicit MemoryZip(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace qx
