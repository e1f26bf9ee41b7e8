// The hash cache's entries: manifest path -> the file's last known digest
// with the size and mtime at which it was valid. Held compactly, since a large
// gate has a few hundred thousand of them: the paths back to back in one
// buffer under a flat hash index, a digest as 32 raw bytes.
//
// A plain value: copyable and movable; safe to read from several threads at
// once while nobody changes it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "records/path_table.hpp"
#include "records/strict_json.hpp"

namespace qx {

// One file's last known digest, valid while its size and mtime_ms match.
struct CacheEntry {
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
  std::string sha256;  // as taken: lower-case hex, or a manifest's text as it stands

  bool operator==(const CacheEntry&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("size", &CacheEntry::size), json::req("mtime_ms", &CacheEntry::mtime_ms),
                           json::req("sha256", &CacheEntry::sha256));
  }
};

class CacheEntries {
 public:
  static constexpr std::uint32_t kNone = PathIndex::kNone;

  CacheEntries() = default;
  CacheEntries(std::initializer_list<std::pair<std::string_view, CacheEntry>> entries);

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  bool contains(std::string_view key) const { return keys_.find(key) != kNone; }
  std::optional<CacheEntry> find(std::string_view key) const;

  // Sets the entry of `key`, adding the key when it is new. Refused past
  // 4 GiB of key or digest text ("path table full"): nothing is added then,
  // or the key is kept with an entry that vouches for no file.
  Status set(std::string_view key, std::uint64_t size, std::uint64_t mtime_ms, std::string_view sha256);
  Status set(std::string_view key, const CacheEntry& entry) { return set(key, entry.size, entry.mtime_ms, entry.sha256); }
  // Every entry of `other` set here, replacing entries with the same key;
  // refused as set(), at the first entry that does not fit.
  Status overlay(const CacheEntries& other);

  // Row access, for a scan that looks up many keys: the row of `key` or
  // kNone; whether that row vouches for a file of this size and mtime; the
  // row's digest.
  std::uint32_t row_of(std::string_view key) const { return keys_.find(key); }
  bool vouches(std::uint32_t row, std::uint64_t size, std::uint64_t mtime_ms) const {
    return stamps_[row].size == size && stamps_[row].mtime_ms == mtime_ms;
  }
  const DigestColumn& digests() const { return digests_; }

  // The rows in ascending byte order of their keys.
  std::vector<std::uint32_t> sorted_rows() const;
  std::string_view key(std::uint32_t row) const { return keys_.key(row); }
  std::uint64_t size_of(std::uint32_t row) const { return stamps_[row].size; }
  std::uint64_t mtime_of(std::uint32_t row) const { return stamps_[row].mtime_ms; }
  CacheEntry entry(std::uint32_t row) const;

  // True while nothing was set that changed an entry since mark_pristine();
  // false for a table that was never marked. What load_cache read is marked,
  // so saving it unchanged can skip the write.
  bool pristine() const { return pristine_; }
  void mark_pristine() { pristine_ = true; }

  // Equal when both map the same keys to the same entries.
  bool operator==(const CacheEntries& other) const;

  // The entries as (key, entry) pairs, in the order the keys were added.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<std::string_view, CacheEntry>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator(const CacheEntries* table, std::uint32_t row) : table_(table), row_(row) {}
    value_type operator*() const { return {table_->key(row_), table_->entry(row_)}; }
    const_iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return row_ == other.row_; }

   private:
    const CacheEntries* table_;
    std::uint32_t row_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::uint32_t>(size())}; }

  // Room for `keys` entries whose keys take `key_bytes` bytes in all.
  void reserve(std::size_t keys, std::size_t key_bytes);

 private:
  struct Stamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
  };
  // A stamp no file has: the entry of a row whose digest was refused.
  static constexpr std::uint64_t kNoFile = UINT64_MAX;

  // Gives `row` (just set from another table or a text) its stamp, noting a change.
  void stamp(std::uint32_t row, bool added, std::uint64_t size, std::uint64_t mtime_ms, bool digest_changed);

  PathIndex keys_;
  BulkVector<Stamp> stamps_;  // per row
  DigestColumn digests_;       // per row
  bool ascending_ = true;      // rows were added in ascending key order
  bool pristine_ = false;
};

}  // namespace qx
