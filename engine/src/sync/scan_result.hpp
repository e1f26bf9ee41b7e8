// What a scan found: for each manifest path, the digest of the file on disk,
// or none. Held compactly (the texts back to back in one buffer, a flat index
// over them), since a large gate has a few hundred thousand paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

class ScanResult {
 public:
  // Room for `paths` paths of `path_bytes` bytes in all, with digests of 64.
  void reserve(std::size_t paths, std::size_t path_bytes);
  // Maps `path` to `digest` (none: missing or unreadable), replacing what it
  // mapped to.
  void set(std::string_view path, std::optional<std::string_view> digest);
  // What `path` maps to; none also for a path that was never set.
  std::optional<std::string_view> digest(std::string_view path) const;
  // What `path` maps to; a path that was never set throws std::out_of_range.
  std::optional<std::string_view> at(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path) != kNone; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  // Equal when both map the same paths to the same digests.
  bool operator==(const ScanResult& other) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Row {
    std::uint32_t path_at = 0;
    std::uint32_t path_len = 0;
    std::uint32_t digest_at = kNone;  // kNone: maps to none
    std::uint32_t digest_len = 0;
  };

  std::string_view path_of(const Row& row) const { return std::string_view(text_).substr(row.path_at, row.path_len); }
  std::optional<std::string_view> value_of(const Row& row) const;
  std::uint32_t find(std::string_view path) const;  // row number, or kNone
  std::uint32_t append(std::string_view bytes);
  void grow_index();

  std::string text_;
  std::vector<Row> rows_;
  std::vector<std::uint32_t> index_;  // open addressing: row number or kNone
};

}  // namespace qx
