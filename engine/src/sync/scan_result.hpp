// What a scan found: for each manifest path, the digest of the file on disk,
// or none. Held compactly, since a large gate has a few hundred thousand
// paths: a result built over a manifest's file list keeps no copy of its
// paths, only a flat index over them, and a file whose digest on disk is the
// one the manifest lists takes no copy of it either; other digests are kept
// as 32 raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bulk_memory.hpp"
#include "base/error.hpp"
#include "records/digest_text.hpp"
#include "records/manifest_records.hpp"
#include "records/path_table.hpp"

namespace qx {

class ScanResult {
 public:
  // An empty result: every path is added by set().
  ScanResult() = default;
  // Every path of `files` mapped to none (a path listed twice is one key).
  // The result refers to `files`, their paths and digests: they must outlive
  // the result and its copies, unchanged. Refused for 4 Gi files or more
  // ("scan result full").
  static Result<ScanResult> over(std::span<const FileEntry> files);
  static Result<ScanResult> over(BulkVector<FileEntry>&& files) = delete;

  // Room for `paths` more paths of `path_bytes` bytes in all.
  void reserve(std::size_t paths, std::size_t path_bytes);
  // Maps `path` to `digest` (none: missing or unreadable), replacing what it
  // mapped to. Returns the path's row. Refused past 4 Gi paths or 4 GiB of
  // path or digest text ("scan result full", "path table full"); a known
  // path then maps to none.
  Result<std::uint32_t> set(std::string_view path, std::optional<std::string_view> digest);
  // The row of file `file` of the list the result was built over.
  std::uint32_t file_row(std::size_t file) const { return repeats_ ? find(files_[file].path) : file; }
  // Maps the path of `row` to row `from` of `digests`; refused as set().
  Status set_row(std::uint32_t row, const DigestColumn& digests, std::size_t from);
  // What `path` maps to; none also for a path that was never set.
  std::optional<std::string> digest(std::string_view path) const;
  // True when `path` maps to a digest.
  bool has_digest(std::string_view path) const;
  // True when `path` maps to exactly `digest`.
  bool maps_to(std::string_view path, std::string_view digest) const;
  bool maps_to(std::string_view path, const DigestText& digest) const;
  bool contains(std::string_view path) const { return find(path) != kNone; }
  std::size_t size() const { return distinct_files_ + others_.size(); }
  bool empty() const { return size() == 0; }
  // Equal when both map the same paths to the same digests.
  bool operator==(const ScanResult& other) const;

 private:
  static constexpr std::uint32_t kNone = PathIndex::kNone;
  // A row's state: none, the digest its file lists, or a row of digests_.
  static constexpr std::uint32_t kNoDigest = UINT32_MAX;
  static constexpr std::uint32_t kListed = UINT32_MAX - 1;

  explicit ScanResult(std::span<const FileEntry> files);

  std::uint32_t find(std::string_view path) const;
  std::string_view key(std::uint32_t row) const;
  // True for the first row of each key.
  bool is_key_row(std::uint32_t row) const { return row >= files_.size() || !repeats_ || find(key(row)) == row; }
  std::optional<std::string> digest_of(std::uint32_t row) const;
  // Row `row` maps to a digest kept here; its row of digests_.
  std::size_t own_digest_row(std::uint32_t row);
  // Row `row`, whose digest did not fit, mapped to none; `error`.
  EngineError refused(std::uint32_t row, EngineError error);

  // Rows: the files' rows first, then one per path set apart from them.
  std::span<const FileEntry> files_;
  BulkVector<std::uint32_t> slots_;  // the files' first rows by path: open addressing, at most half full
  std::size_t distinct_files_ = 0;
  bool repeats_ = false;              // a path of the files is listed twice
  PathIndex others_;                  // paths that are not the files'
  BulkVector<std::uint32_t> states_;  // per row
  DigestColumn digests_;
};

}  // namespace qx
