// Compact building blocks for tables with one row per file of a large gate
// (a few hundred thousand rows): path keys back to back in one buffer with a
// flat hash index over them, and digest texts held as 32 raw bytes.
//
// Both are plain values: copyable, movable, and safe to read from several
// threads at once while nobody changes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bulk_memory.hpp"
#include "base/error.hpp"

namespace qx {

// Path texts numbered 0, 1, ... in the order they were first added, each once.
class PathIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Room for `keys` keys of `key_bytes` bytes in all.
  void reserve(std::size_t keys, std::size_t key_bytes);
  // The row of `key`, or kNone.
  std::uint32_t find(std::string_view key) const;
  // The row of `key`, added at the end when it is new (second: true then).
  // Refuses a new key that would take the key text past 4 GiB ("path table
  // full"); the index is then as it was.
  Result<std::pair<std::uint32_t, bool>> insert(std::string_view key);
  std::string_view key(std::uint32_t row) const {
    return std::string_view(text_).substr(spans_[row].at, spans_[row].len);
  }
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }

 private:
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t len = 0;
  };

  void grow_slots();
  void rehash(std::size_t size);

  BulkString text_;
  BulkVector<Span> spans_;
  BulkVector<std::uint32_t> slots_;  // open addressing, at most half full: row or kNone
};

// One digest text per row, or none. A SHA-256 in lower-case hex (the form
// this system writes) takes 32 raw bytes; any other text is kept as it stands
// in a side buffer, so every text reads back exactly as it was set.
class DigestColumn {
 public:
  // Adds a row holding none.
  void add() { cells_.emplace_back(); }
  void reserve(std::size_t rows) { cells_.reserve(rows); }
  std::size_t size() const { return cells_.size(); }

  // Refuses a text that would take the side buffer past 4 GiB ("path table
  // full"); the row is then as it was.
  Status set(std::size_t row, std::optional<std::string_view> text);
  // Row `from` of `other` into row `row` of this column; refused as set().
  Status copy_from(std::size_t row, const DigestColumn& other, std::size_t from);
  bool has(std::size_t row) const { return cells_[row].len != kNoText; }
  // The row's raw bytes when it holds a lower-case SHA-256; null otherwise.
  const std::array<std::uint8_t, 32>* raw(std::size_t row) const {
    return cells_[row].len == kRaw ? &cells_[row].raw : nullptr;
  }
  std::optional<std::string> get(std::size_t row) const;
  // True when the row holds exactly `text`.
  bool equals(std::size_t row, std::string_view text) const;
  // The length of the row's text (0 for none), and the text appended to `out`.
  std::size_t length(std::size_t row) const;
  void append_to(std::size_t row, std::string& out) const;
  // True when the rows hold the same text (or both none).
  bool same(std::size_t row, const DigestColumn& other, std::size_t theirs) const;

 private:
  static constexpr std::uint32_t kRaw = UINT32_MAX;        // `raw` holds the digest
  static constexpr std::uint32_t kNoText = UINT32_MAX - 1;  // none
  struct Cell {
    // The digest; for another text, its place in `texts_` (first 4 bytes).
    std::array<std::uint8_t, 32> raw{};
    std::uint32_t len = kNoText;  // kRaw, kNoText, or the other text's length
  };

  std::string_view text_of(const Cell& cell) const;

  BulkVector<Cell> cells_;
  std::string texts_;  // texts that are not lower-case SHA-256 hex; never shrinks
};

// The 32 bytes of a 64-digit lower-case hex text; none for any other text.
std::optional<std::array<std::uint8_t, 32>> packed_digest(std::string_view text);
// 64 lower-case hex digits.
std::string unpacked_digest(const std::array<std::uint8_t, 32>& raw);

}  // namespace qx
