/*
 * Stores many path keys and digest texts compactly and looks them up without one allocation per
 * row. PathIndex appends each new key to one text buffer, records its offset and length as a span,
 * and puts the row number in a linearly probed slot table that can be rebuilt from the spans
 * alone. DigestColumn packs lower-case SHA-256 text into its cell and sends other text to a side
 * buffer. Both share append_text, whose size limit keeps offsets and lengths within 32 bits.
 */
#include "records/path_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>

namespace qx {
namespace {

std::size_t slot_of(std::string_view key, std::size_t slots) {
  // The mask stands in for a modulo and works only while `slots` is a power of two: with 16 slots
  // it keeps the low 4 bits of the hash.
  return std::hash<std::string_view>{}(key) & (slots - 1);
}

EngineError table_full() { return EngineError::other("path table full"); }

// Appends `bytes` to a buffer addressed by 32-bit offsets; their offset.
// Refused, adding nothing, where an offset or length would not fit.
template <class Buffer>
Result<std::uint32_t> append_text(Buffer& buffer, std::string_view bytes) {
  // The 2 held back keep every stored length below UINT32_MAX - 1, so a text's length cannot be
  // mistaken for DigestColumn's kNoText or kRaw.
  if (buffer.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max() - 2) return fail(table_full());
  const auto at = static_cast<std::uint32_t>(buffer.size());
  buffer.append(bytes);
  return at;
}

// The value of each lower-case hex digit; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return table;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

}  // namespace

// ---- PathIndex ---------------------------------------------------------------

void PathIndex::reserve(std::size_t keys, std::size_t key_bytes) {
  text_.reserve(key_bytes);
  spans_.reserve(keys);
  // For 100 keys this doubles from 16 to 256, the first power of two not below 200, so insert need
  // not rehash until those keys are in.
  std::size_t wanted = 16;
  while (wanted < keys * 2) wanted *= 2;
  if (wanted > slots_.size()) rehash(wanted);
}

void PathIndex::grow_slots() { rehash(std::max<std::size_t>(16, slots_.size() * 2)); }

void PathIndex::rehash(std::size_t size) {
  // A power of two in size, kept at most half full.
  BulkVector<std::uint32_t> slots(size, kNone);
  // Keys in spans_ are already distinct, so placing a row only needs a free slot and no text
  // comparison. Rows keep their numbers; only their slots move.
  for (std::uint32_t row = 0; row < spans_.size(); ++row) {
    std::size_t slot = slot_of(key(row), slots.size());
    while (slots[slot] != kNone) slot = (slot + 1) & (slots.size() - 1);
    slots[slot] = row;
  }
  slots_ = std::move(slots);
}

std::uint32_t PathIndex::find(std::string_view wanted) const {
  if (slots_.empty()) return kNone;
  // The table is at most half full, so a free slot always ends the probe. That slot holds kNone,
  // which is also the answer for a missing key.
  for (std::size_t slot = slot_of(wanted, slots_.size());; slot = (slot + 1) & (slots_.size() - 1)) {
    const std::uint32_t row = slots_[slot];
    if (row == kNone || key(row) == wanted) return row;
  }
}

Result<std::pair<std::uint32_t, bool>> PathIndex::insert(std::string_view added) {
  // Growing comes before probing because a rehash would make the found slot stale. With 16 slots,
  // the ninth key asks for 18 and doubles the table to 32.
  if ((spans_.size() + 1) * 2 > slots_.size()) grow_slots();
  // One probe: it ends on the key's row, or on the free slot the key takes.
  std::size_t slot = slot_of(added, slots_.size());
  for (; slots_[slot] != kNone; slot = (slot + 1) & (slots_.size() - 1)) {
    if (key(slots_[slot]) == added) return std::pair{slots_[slot], false};
  }
  const auto row = static_cast<std::uint32_t>(spans_.size());
  // The text goes in before the span and the slot, so a refusal leaves no row half added.
  const Result<std::uint32_t> at = append_text(text_, added);
  if (!at) return fail(at.error());
  spans_.push_back(Span{*at, static_cast<std::uint32_t>(added.size())});
  slots_[slot] = row;
  return std::pair{row, true};
}

// ---- digests -----------------------------------------------------------------

std::optional<std::array<std::uint8_t, 32>> packed_digest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // Upper-case digits are refused too: packing them would read back as lower case and change the
    // text.
    if (high < 0 || low < 0) return std::nullopt;
    // "a0" gives 10 << 4 | 0, which is 160.
    raw[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return raw;
}

namespace {

void write_hex(const std::array<std::uint8_t, 32>& raw, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out[2 * i] = kDigits[raw[i] >> 4];
    out[2 * i + 1] = kDigits[raw[i] & 0xF];
  }
}

}  // namespace

std::string unpacked_digest(const std::array<std::uint8_t, 32>& raw) {
  std::string text(64, '\0');
  write_hex(raw, text.data());
  return text;
}

// ---- DigestColumn ------------------------------------------------------------

Status DigestColumn::set(std::size_t row, std::optional<std::string_view> text) {
  Cell& cell = cells_[row];
  if (!text) {
    cell.len = kNoText;
    return {};
  }
  // Every text that can be packed is packed, so one text has one stored form; equals and same rely
  // on this.
  if (auto raw = packed_digest(*text)) {
    cell.raw = *raw;
    cell.len = kRaw;
    return {};
  }
  const Result<std::uint32_t> at = append_text(texts_, *text);
  if (!at) return fail(at.error());
  // The offset is copied as bytes because the cell has no integer field for it; text_of reads it
  // back the same way. A text replaced later stays in texts_.
  std::memcpy(cell.raw.data(), &*at, sizeof(*at));
  cell.len = static_cast<std::uint32_t>(text->size());
  return {};
}

std::string_view DigestColumn::text_of(const Cell& cell) const {
  std::uint32_t at = 0;
  std::memcpy(&at, cell.raw.data(), sizeof(at));
  return std::string_view(texts_).substr(at, cell.len);
}

Status DigestColumn::copy_from(std::size_t row, const DigestColumn& other, std::size_t from) {
  const Cell& theirs = other.cells_[from];
  // These cells stand alone and copy whole. Any other cell holds an offset into the other column's
  // texts_, so its text must be added here again.
  if (theirs.len == kRaw || theirs.len == kNoText) {
    cells_[row] = theirs;
    return {};
  }
  return set(row, other.text_of(theirs));
}

std::optional<std::string> DigestColumn::get(std::size_t row) const {
  const Cell& cell = cells_[row];
  if (cell.len == kNoText) return std::nullopt;
  if (cell.len == kRaw) return unpacked_digest(cell.raw);
  return std::string(text_of(cell));
}

std::size_t DigestColumn::length(std::size_t row) const {
  const Cell& cell = cells_[row];
  if (cell.len == kNoText) return 0;
  return cell.len == kRaw ? 64 : cell.len;
}

void DigestColumn::append_to(std::size_t row, std::string& out) const {
  const Cell& cell = cells_[row];
  if (cell.len == kNoText) return;
  if (cell.len != kRaw) {
    out.append(text_of(cell));
    return;
  }
  const std::size_t at = out.size();
  // The digits are written straight into the grown string, without a temporary.
  out.resize(at + 64);
  write_hex(cell.raw, out.data() + at);
}

bool DigestColumn::equals(std::size_t row, std::string_view text) const {
  const Cell& cell = cells_[row];
  if (cell.len == kNoText) return false;
  if (cell.len != kRaw) return text_of(cell) == text;
  auto raw = packed_digest(text);
  return raw && *raw == cell.raw;
}

bool DigestColumn::same(std::size_t row, const DigestColumn& other, std::size_t theirs) const {
  const Cell& mine = cells_[row];
  const Cell& their = other.cells_[theirs];
  // A packed digest can only equal another packed digest, so differing lengths settle it without
  // unpacking.
  if (mine.len == kRaw || their.len == kRaw) return mine.len == their.len && mine.raw == their.raw;
  if (mine.len == kNoText || their.len == kNoText) return mine.len == their.len;
  return text_of(mine) == other.text_of(their);
}

}  // namespace qx
