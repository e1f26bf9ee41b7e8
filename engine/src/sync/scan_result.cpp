#include "sync/scan_result.hpp"

#include <stdexcept>

namespace qx {

void ScanResult::reserve(std::size_t paths, std::size_t path_bytes) {
  paths_.reserve(paths, path_bytes);
  digests_.reserve(paths);
}

std::uint32_t ScanResult::set(std::string_view path, std::optional<std::string_view> digest) {
  const auto [row, added] = paths_.insert(path);
  if (added) digests_.add();
  digests_.set(row, digest);
  return row;
}

void ScanResult::set_row(std::uint32_t row, const DigestColumn& digests, std::size_t from) {
  digests_.copy_from(row, digests, from);
}

std::optional<std::string> ScanResult::digest(std::string_view path) const {
  const std::uint32_t row = paths_.find(path);
  if (row == PathIndex::kNone) return std::nullopt;
  return digests_.get(row);
}

std::optional<std::string> ScanResult::at(std::string_view path) const {
  const std::uint32_t row = paths_.find(path);
  if (row == PathIndex::kNone) throw std::out_of_range("no scan result for the path");
  return digests_.get(row);
}

bool ScanResult::has_digest(std::string_view path) const {
  const std::uint32_t row = paths_.find(path);
  return row != PathIndex::kNone && digests_.has(row);
}

bool ScanResult::maps_to(std::string_view path, std::string_view digest) const {
  const std::uint32_t row = paths_.find(path);
  return row != PathIndex::kNone && digests_.equals(row, digest);
}

bool ScanResult::operator==(const ScanResult& other) const {
  if (size() != other.size()) return false;
  for (std::uint32_t row = 0; row < size(); ++row) {
    const std::uint32_t theirs = other.paths_.find(paths_.key(row));
    if (theirs == PathIndex::kNone || !digests_.same(row, other.digests_, theirs)) return false;
  }
  return true;
}

}  // namespace qx
