/*
 * Unpacks a zip held in memory through libzip, applying size limits to what the directory declares
 * and then holding the decoded bytes to that declaration. MemoryZip::open wraps the caller's bytes
 * as a libzip source and runs check_sizes before it hands out an archive. entry() opens one entry
 * and stores its declared size, which stream() uses as the ceiling while decoding. The two Handle
 * structs own the libzip objects and close them on every path, failed checks included.
 */
#include "zip/memory_zip.hpp"

#include <zip.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace qx {
namespace {

constexpr std::size_t kPieceBytes = std::size_t{64} << 10;

// The text belongs to the zip_error_t, so it is copied into a string that outlives zip_error_fini.
std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text != nullptr ? text : "unknown zip error";
}

EngineError bad_archive(std::string_view what) { return EngineError::other(fmt::format("bad archive: {}", what)); }

// A zip_error_t that is cleaned up however the call ends.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  // A copy would share the message text libzip may allocate inside the struct, and both
  // destructors would free it.
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  ~ZipError() { zip_error_fini(&error_); }
  zip_error_t* get() { return &error_; }
  // The qx:: is needed: inside the class the plain name finds this member, which takes no
  // argument.
  EngineError bad_archive() { return qx::bad_archive(zip_error_text(&error_)); }

 private:
  zip_error_t error_;
};

std::string entry_label(zip_t* archive, zip_uint64_t index) {
  const char* name = zip_get_name(archive, index, 0);
  return name != nullptr ? std::string(name) : fmt::format("entry {}", index);
}

// The directory's unpacked sizes against the limits, before anything is read.
Status check_sizes(zip_t* archive, const UnpackLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto at = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, at, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return fail(bad_archive(fmt::format("{}: {}", entry_label(archive, at), zip_strerror(archive))));
    }
    if (stat.size > limits.entry_bytes) {
      return fail(bad_archive(fmt::format("{}: unpacked size {} over the entry limit of {} bytes",
                                          entry_label(archive, at), stat.size, limits.entry_bytes)));
    }
    // Subtracting keeps the test from wrapping, which total + stat.size could do near 2^64. Each
    // size added has passed this test, so total never exceeds total_bytes. With a limit of 100 and
    // a total of 70, a size of 40 is refused because only 30 is left.
    if (stat.size > limits.total_bytes - total) {
      return fail(bad_archive(fmt::format("{}: archive unpacks to more than {} bytes", entry_label(archive, at),
                                          limits.total_bytes)));
    }
    total += stat.size;
  }
  return {};
}

}  // namespace

struct MemoryZip::Handle {
  explicit Handle(zip_t* opened) : archive(opened) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Closes the archive without writing anything back and releases the source it took over in
  // open().
  ~Handle() { zip_discard(archive); }
  zip_t* archive;
};

struct MemoryZipEntry::Handle {
  explicit Handle(zip_file_t* opened) : file(opened) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { zip_fclose(file); }
  zip_file_t* file;
};

MemoryZipEntry::MemoryZipEntry(std::unique_ptr<Handle> handle, std::optional<std::string> name, std::uint64_t size)
    : handle_(std::move(handle)), name_(std::move(name)), size_(size) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Handle to destroy
// it.
MemoryZipEntry::MemoryZipEntry(MemoryZipEntry&&) noexcept = default;
MemoryZipEntry& MemoryZipEntry::operator=(MemoryZipEntry&&) noexcept = default;
MemoryZipEntry::~MemoryZipEntry() = default;

Status MemoryZipEntry::stream(std::string_view label, const Sink& sink) {
  std::vector<char> buffer(kPieceBytes);
  std::uint64_t produced = 0;
  const auto mismatch = [&] { return fail(bad_archive(fmt::format("{}: unpacked size mismatch", label))); };
  while (true) {
    // Never more than one byte past the declared size is decoded.
    const std::uint64_t room = size_ - produced + 1;
    // For a size of 100000 the reads ask for 65536 and then 34465 bytes, one more than is due. An
    // honest entry returns 34464, and a last one-byte request then returns 0, the end of the data;
    // a longer entry fills the extra byte and is caught below.
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), room));
    const zip_int64_t got = zip_fread(handle_->file, buffer.data(), want);
    if (got < 0) {
      const char* text = zip_file_strerror(handle_->file);
      return fail(EngineError::io(fmt::format("{}: {}", label, text != nullptr ? text : "read error")));
    }
    if (got == 0) return produced == size_ ? Status{} : mismatch();
    const auto count = static_cast<std::uint64_t>(got);
    // Tested before the sink sees the piece, and it keeps produced at or below size_, so the
    // subtractions cannot wrap.
    if (count > size_ - produced) return mismatch();
    produced += count;
    // The piece points into buffer, which the next read overwrites, so a sink must copy whatever
    // it keeps.
    if (Status taken = sink(std::string_view(buffer.data(), static_cast<std::size_t>(count))); !taken) return taken;
  }
}

MemoryZip::MemoryZip(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
MemoryZip::MemoryZip(MemoryZip&&) noexcept = default;
MemoryZip& MemoryZip::operator=(MemoryZip&&) noexcept = default;
MemoryZip::~MemoryZip() = default;

Result<MemoryZip> MemoryZip::open(std::string_view data, const UnpackLimits& limits) {
  ZipError error;
  // The 0 tells libzip not to free the data, which stays the caller's.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, error.get());
  if (source == nullptr) return fail(error.bad_archive());
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, error.get());
  if (archive == nullptr) {
    // Only a successful open takes over the source; after a failure it must be freed here.
    zip_source_free(source);
    return fail(error.bad_archive());
  }
  // Owned before the size check, so that a refusal closes the archive.
  auto handle = std::make_unique<Handle>(archive);
  if (Status sized = check_sizes(archive, limits); !sized) return fail(sized.error());
  return MemoryZip(std::move(handle));
}

std::size_t MemoryZip::size() const {
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  return static_cast<std::size_t>(count < 0 ? 0 : count);
}

Result<MemoryZipEntry> MemoryZip::entry(std::size_t index) const {
  const auto at = static_cast<zip_uint64_t>(index);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(handle_->archive, at, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return fail(EngineError::other(zip_strerror(handle_->archive)));
  }
  zip_file_t* file = zip_fopen_index(handle_->archive, at, 0);
  if (file == nullptr) return fail(EngineError::other(zip_strerror(handle_->archive)));
  // Wrapped before the name is copied, so an exception from that allocation still closes the file.
  auto handle = std::make_unique<MemoryZipEntry::Handle>(file);
  const char* raw_name = zip_get_name(handle_->archive, at, 0);
  std::optional<std::string> name;
  if (raw_name != nullptr) name = std::string(raw_name);
  return MemoryZipEntry(std::move(handle), std::move(name), stat.size);
}

}  // namespace qx
