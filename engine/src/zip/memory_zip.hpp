// The reader for the patcher tool's source archive: a zip held whole in
// memory, read entry by entry through libzip.
//
// It reads what libzip reads (stored and deflate entries, ZIP64, archive
// comments), after libzip's consistency check of the directory against the
// local headers (ZIP_CHECKCONS). It refuses an archive that check or the
// directory reader rejects ("bad archive: {libzip's text}", kind Other), an
// entry libzip cannot open (libzip's text, kind Other) and an entry whose
// data does not read back whole ("{label}: {libzip's text}", kind Io: a CRC
// or decompression fault). It writes nothing and judges no entry name; the
// caller decides which names it takes and how.
//
// Objects belong to one thread at a time. The archive's bytes are read in
// place: they must outlive the MemoryZip and every entry opened from it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qx {

class MemoryZip;

// One opened entry of a MemoryZip. Move-only; closes the entry when dropped.
class MemoryZipEntry {
 public:
  MemoryZipEntry(MemoryZipEntry&&) noexcept;
  MemoryZipEntry& operator=(MemoryZipEntry&&) noexcept;
  ~MemoryZipEntry();

  // The name as the archive writes it; none when the archive has none.
  const std::optional<std::string>& name() const { return name_; }
  // The entry's whole data; `label` names the entry in an error.
  Result<std::string> read(std::string_view label);

 private:
  friend class MemoryZip;
  struct Handle;
  MemoryZipEntry(std::unique_ptr<Handle> handle, std::optional<std::string> name);
  std::unique_ptr<Handle> handle_;
  std::optional<std::string> name_;
};

class MemoryZip {
 public:
  // Opens the archive in `data` (read in place, see above).
  static Result<MemoryZip> open(std::string_view data);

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
