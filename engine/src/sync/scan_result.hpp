// What a scan found: for each manifest path, the digest of the file on disk,
// or none. Held compactly (the paths back to back in one buffer under a flat
// index, a digest as 32 raw bytes), since a large gate has a few hundred
// thousand paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/path_table.hpp"

namespace qx {

class ScanResult {
 public:
  // Room for `paths` paths of `path_bytes` bytes in all.
  void reserve(std::size_t paths, std::size_t path_bytes);
  // Maps `path` to `digest` (none: missing or unreadable), replacing what it
  // mapped to. Returns the path's row.
  std::uint32_t set(std::string_view path, std::optional<std::string_view> digest);
  // Maps the path of `row` to row `from` of `digests`.
  void set_row(std::uint32_t row, const DigestColumn& digests, std::size_t from);
  // What `path` maps to; none also for a path that was never set.
  std::optional<std::string> digest(std::string_view path) const;
  // What `path` maps to; a path that was never set throws std::out_of_range.
  std::optional<std::string> at(std::string_view path) const;
  // True when `path` maps to a digest.
  bool has_digest(std::string_view path) const;
  // True when `path` maps to exactly `digest`.
  bool maps_to(std::string_view path, std::string_view digest) const;
  bool contains(std::string_view path) const { return paths_.find(path) != PathIndex::kNone; }
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  // Equal when both map the same paths to the same digests.
  bool operator==(const ScanResult& other) const;

 private:
  PathIndex paths_;
  DigestColumn digests_;  // per row of paths_
};

}  // namespace qx
