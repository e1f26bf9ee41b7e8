#include "zip/memory_zip.hpp"

#include <zip.h>

#include <vector>

#include <fmt/format.h>

namespace qx {
namespace {

std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text != nullptr ? text : "unknown zip error";
}

// A zip_error_t that is cleaned up however the call ends.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  ~ZipError() { zip_error_fini(&error_); }
  zip_error_t* get() { return &error_; }
  EngineError bad_archive() { return EngineError::other(fmt::format("bad archive: {}", zip_error_text(&error_))); }

 private:
  zip_error_t error_;
};

}  // namespace

struct MemoryZip::Handle {
  explicit Handle(zip_t* opened) : archive(opened) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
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

MemoryZipEntry::MemoryZipEntry(std::unique_ptr<Handle> handle, std::optional<std::string> name)
    : handle_(std::move(handle)), name_(std::move(name)) {}
MemoryZipEntry::MemoryZipEntry(MemoryZipEntry&&) noexcept = default;
MemoryZipEntry& MemoryZipEntry::operator=(MemoryZipEntry&&) noexcept = default;
MemoryZipEntry::~MemoryZipEntry() = default;

Result<std::string> MemoryZipEntry::read(std::string_view label) {
  std::string data;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const zip_int64_t got = zip_fread(handle_->file, buffer.data(), buffer.size());
    if (got < 0) {
      const char* text = zip_file_strerror(handle_->file);
      return fail(EngineError::io(fmt::format("{}: {}", label, text != nullptr ? text : "read error")));
    }
    if (got == 0) return data;
    data.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

MemoryZip::MemoryZip(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
MemoryZip::MemoryZip(MemoryZip&&) noexcept = default;
MemoryZip& MemoryZip::operator=(MemoryZip&&) noexcept = default;
MemoryZip::~MemoryZip() = default;

Result<MemoryZip> MemoryZip::open(std::string_view data) {
  ZipError error;
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, error.get());
  if (source == nullptr) return fail(error.bad_archive());
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, error.get());
  if (archive == nullptr) {
    zip_source_free(source);
    return fail(error.bad_archive());
  }
  return MemoryZip(std::make_unique<Handle>(archive));
}

std::size_t MemoryZip::size() const {
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  return static_cast<std::size_t>(count < 0 ? 0 : count);
}

Result<MemoryZipEntry> MemoryZip::entry(std::size_t index) const {
  const auto at = static_cast<zip_uint64_t>(index);
  zip_file_t* file = zip_fopen_index(handle_->archive, at, 0);
  if (file == nullptr) return fail(EngineError::other(zip_strerror(handle_->archive)));
  auto handle = std::make_unique<MemoryZipEntry::Handle>(file);
  const char* raw_name = zip_get_name(handle_->archive, at, 0);
  std::optional<std::string> name;
  if (raw_name != nullptr) name = std::string(raw_name);
  return MemoryZipEntry(std::move(handle), std::move(name));
}

}  // namespace qx
