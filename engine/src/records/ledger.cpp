#include "records/ledger.hpp"

#include "base/file_meta.hpp"
#include "base/util.hpp"

namespace qx {

Result<std::filesystem::path> staging_path(const std::filesystem::path& gate, std::string_view path) {
  auto rel = safe_relative_path(path);
  if (!rel) return fail(rel.error());
  std::filesystem::path target = gate / *rel;
  target += kStagingSuffix;
  return target;
}

std::filesystem::path second_copy_path(const std::filesystem::path& staging, std::uint32_t index) {
  std::filesystem::path out = staging;
  out += "." + std::to_string(index);
  out += kExtractTempSuffix;
  return out;
}

std::filesystem::path ledger_path(const std::filesystem::path& staging) {
  std::filesystem::path out = staging;
  out += kLedgerSuffix;
  return out;
}

std::optional<Ledger> read_ledger(const std::filesystem::path& staging) {
  auto text = read_record_file(ledger_path(staging), kLedgerMaxBytes);
  if (!text) return std::nullopt;
  auto ledger = json::read<Ledger>(*text);
  if (!ledger) return std::nullopt;
  return std::move(*ledger);
}

Status write_ledger(const Ledger& ledger, const std::filesystem::path& staging) {
  // Replaced whole, never written through a link; not flushed, as a lost
  // ledger costs only refetching. The temporary name is one of the working
  // names no manifest path may take, and one a later run clears away.
  const std::filesystem::path file = ledger_path(staging);
  std::filesystem::path temp = file;
  temp += kExtractTempSuffix;
  return replace_file(file, temp, json::write_compact(ledger), Flush::None);
}

Status update_ledger(const Ledger& ledger, const std::filesystem::path& staging) {
  // Every finished segment lands here, several workers at once on one file:
  // a rewrite in place takes no lock on the folder, where a replacement
  // takes it three times.
  const std::filesystem::path file = ledger_path(staging);
  auto fd = open_write(file, OpenWrite::StagingExisting);
  if (!fd) return write_ledger(ledger, staging);
  std::string text = json::write_compact(ledger);
  const std::optional<FileMeta> meta = file_meta(*fd);
  const bool lone_file = meta && meta->regular && meta->links == 1;
  if (!lone_file || text.size() > meta->size) {
    fd->reset();
    return write_ledger(ledger, staging);
  }
  text.resize(static_cast<std::size_t>(meta->size), ' ');
  if (auto written = write_all_at(*fd, text, 0, file); !written) return written;
  return close_checked(*fd, file);
}

bool ledger_fits(const Ledger& ledger, std::string_view file_sha256, std::uint64_t size,
                 std::uint64_t segment_size) {
  if (segment_size == 0) return false;
  const std::uint64_t segments = size / segment_size + (size % segment_size != 0 ? 1 : 0);
  return ledger.file_sha256 == file_sha256 && ledger.size == size && ledger.segment_size == segment_size &&
         ledger.done.size() == segments;
}

}  // namespace qx
