/*
 * Keeps three parallel columns, keys, stamps and digests, that share one row number per key. A
 * write finds or adds the key first, then brings the digest column in step, and ends in stamp(),
 * which completes the row and tracks whether the table changed and whether its keys still ascend.
 * Reads turn a key into a row and gather the columns from there.
 */
#include "records/cache_entries.hpp"

#include <algorithm>
#include <numeric>

namespace qx {

CacheEntries::CacheEntries(std::initializer_list<std::pair<std::string_view, CacheEntry>> entries) {
  for (const auto& [key, entry] : entries) (void)set(key, entry);  // a handful of short keys always fits
}

void CacheEntries::reserve(std::size_t keys, std::size_t key_bytes) {
  keys_.reserve(keys, key_bytes);
  stamps_.reserve(keys);
  digests_.reserve(keys);
}

std::optional<CacheEntry> CacheEntries::find(std::string_view key) const {
  const std::uint32_t row = keys_.find(key);
  if (row == kNone) return std::nullopt;
  return entry(row);
}

CacheEntry CacheEntries::entry(std::uint32_t row) const {
  return CacheEntry{stamps_[row].size, stamps_[row].mtime_ms, digests_.get(row).value_or("")};
}

// Must run last for a row: an added row gets its stamp appended here, so the stamp column is one
// short until then.
void CacheEntries::stamp(std::uint32_t row, bool added, std::uint64_t size, std::uint64_t mtime_ms,
                         bool digest_changed) {
  if (added) {
    // One key out of order clears the flag for good, and sorted_rows() then has to sort.
    if (row > 0 && !(keys_.key(row - 1) < keys_.key(row))) ascending_ = false;
    stamps_.push_back(Stamp{size, mtime_ms});
  } else if (!digest_changed && vouches(row, size, mtime_ms)) {
    return;  // the same entry again
  }
  stamps_[row] = Stamp{size, mtime_ms};
  pristine_ = false;
}

Status CacheEntries::set(std::string_view key, std::uint64_t size, std::uint64_t mtime_ms, std::string_view sha256) {
  const auto inserted = keys_.insert(key);
  if (!inserted) return fail(inserted.error());
  const auto [row, added] = *inserted;
  if (added) digests_.add();
  const bool digest_changed = added || !digests_.equals(row, sha256);
  if (digest_changed) {
    if (Status done = digests_.set(row, sha256); !done) {
      // The key is already in, so the row still needs a stamp; kNoFile keeps it from matching a
      // real file.
      stamp(row, added, kNoFile, kNoFile, true);
      return done;
    }
  }
  stamp(row, added, size, mtime_ms, digest_changed);
  return {};
}

// Stops at the first refusal; entries set before it stay.
Status CacheEntries::overlay(const CacheEntries& other) {
  for (std::uint32_t theirs = 0; theirs < other.size(); ++theirs) {
    const auto inserted = keys_.insert(other.key(theirs));
    if (!inserted) return fail(inserted.error());
    const auto [row, added] = *inserted;
    if (added) digests_.add();
    const bool digest_changed = added || !digests_.same(row, other.digests_, theirs);
    if (digest_changed) {
      if (Status done = digests_.copy_from(row, other.digests_, theirs); !done) {
        stamp(row, added, kNoFile, kNoFile, true);
        return done;
      }
    }
    stamp(row, added, other.stamps_[theirs].size, other.stamps_[theirs].mtime_ms, digest_changed);
  }
  return {};
}

std::vector<std::uint32_t> CacheEntries::sorted_rows() const {
  std::vector<std::uint32_t> rows(size());
  std::iota(rows.begin(), rows.end(), 0u);
  // Row numbers already give key order when keys were added ascending, as after decoding a file.
  if (!ascending_) {
    std::sort(rows.begin(), rows.end(), [this](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  }
  return rows;
}

// Keys are unique, so with equal sizes a one-way lookup suffices; row order plays no part.
bool CacheEntries::operator==(const CacheEntries& other) const {
  if (size() != other.size()) return false;
  for (std::uint32_t row = 0; row < size(); ++row) {
    const std::uint32_t theirs = other.row_of(key(row));
    if (theirs == kNone || !other.vouches(theirs, stamps_[row].size, stamps_[row].mtime_ms) ||
        !digests_.same(row, other.digests_, theirs)) {
      return false;
    }
  }
  return true;
}

}  // namespace qx
