#include "sync/scan_result.hpp"

#include <functional>
#include <limits>
#include <stdexcept>

namespace qx {
namespace {

std::size_t slot_of(std::string_view path, std::size_t slots) {
  return std::hash<std::string_view>{}(path) & (slots - 1);
}

}  // namespace

void ScanResult::reserve(std::size_t paths, std::size_t path_bytes) {
  text_.reserve(path_bytes + paths * 64);
  rows_.reserve(paths);
  while (index_.size() < paths * 2) grow_index();
}

std::uint32_t ScanResult::append(std::string_view bytes) {
  if (text_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("scan result too large");
  }
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(bytes);
  return at;
}

std::uint32_t ScanResult::find(std::string_view path) const {
  if (index_.empty()) return kNone;
  for (std::size_t slot = slot_of(path, index_.size());; slot = (slot + 1) & (index_.size() - 1)) {
    const std::uint32_t row = index_[slot];
    if (row == kNone || path_of(rows_[row]) == path) return row;
  }
}

void ScanResult::grow_index() {
  // Kept at most half full, a power of two in size.
  std::vector<std::uint32_t> index(std::max<std::size_t>(16, index_.size() * 2), kNone);
  for (std::uint32_t row = 0; row < rows_.size(); ++row) {
    std::size_t slot = slot_of(path_of(rows_[row]), index.size());
    while (index[slot] != kNone) slot = (slot + 1) & (index.size() - 1);
    index[slot] = row;
  }
  index_ = std::move(index);
}

void ScanResult::set(std::string_view path, std::optional<std::string_view> digest) {
  std::uint32_t row = find(path);
  if (row == kNone) {
    if ((rows_.size() + 1) * 2 > index_.size()) grow_index();
    row = static_cast<std::uint32_t>(rows_.size());
    rows_.push_back(Row{append(path), static_cast<std::uint32_t>(path.size())});
    std::size_t slot = slot_of(path, index_.size());
    while (index_[slot] != kNone) slot = (slot + 1) & (index_.size() - 1);
    index_[slot] = row;
  }
  Row& r = rows_[row];
  if (!digest) {
    r.digest_at = kNone;
    r.digest_len = 0;
    return;
  }
  r.digest_at = append(*digest);
  r.digest_len = static_cast<std::uint32_t>(digest->size());
}

std::optional<std::string_view> ScanResult::value_of(const Row& row) const {
  if (row.digest_at == kNone) return std::nullopt;
  return std::string_view(text_).substr(row.digest_at, row.digest_len);
}

std::optional<std::string_view> ScanResult::digest(std::string_view path) const {
  const std::uint32_t row = find(path);
  if (row == kNone) return std::nullopt;
  return value_of(rows_[row]);
}

std::optional<std::string_view> ScanResult::at(std::string_view path) const {
  const std::uint32_t row = find(path);
  if (row == kNone) throw std::out_of_range("no scan result for the path");
  return value_of(rows_[row]);
}

bool ScanResult::operator==(const ScanResult& other) const {
  if (size() != other.size()) return false;
  for (const Row& row : rows_) {
    const std::uint32_t theirs = other.find(path_of(row));
    if (theirs == kNone || value_of(row) != other.value_of(other.rows_[theirs])) return false;
  }
  return true;
}

}  // namespace qx
