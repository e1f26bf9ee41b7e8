/*
 * Switches a digest between its two storage forms, 32 raw bytes or a string sharing one union, and
 * keeps `packed_` in step with the member that is alive. Text comes in through assign(), where
 * packed_digest() decides the form, and goes out again through str() or append_to(). The segment
 * list functions build on this digest by digest and keep none apart from an empty list.
 */
#include "records/digest_text.hpp"

#include <ostream>

#include "records/path_table.hpp"

namespace qx {

// ---- DigestText --------------------------------------------------------------

void DigestText::drop_text() noexcept {
  // The raw array needs no destructor. Afterwards no string is alive, so the caller must construct
  // a member at once or be the destructor.
  if (!packed_) text_.~basic_string();
}

void DigestText::take(DigestText&& other) noexcept {
  // Must come before `packed_` is overwritten, since it reads the old value to know whether a
  // string is alive here.
  drop_text();
  packed_ = other.packed_;
  if (packed_) {
    new (&raw_) std::array<std::uint8_t, 32>(other.raw_);
  } else {
    // `other` stays unpacked with a moved-from but live string, which its own destructor still
    // ends.
    new (&text_) std::string(std::move(other.text_));
  }
}

DigestText& DigestText::operator=(const DigestText& other) {
  if (this == &other) return *this;
  if (other.packed_) {
    drop_text();
    new (&raw_) std::array<std::uint8_t, 32>(other.raw_);
    packed_ = true;
  } else {
    assign(other.text_);
  }
  return *this;
}

void DigestText::assign(std::string_view text) {
  if (auto raw = packed_digest(text)) {
    drop_text();
    new (&raw_) std::array<std::uint8_t, 32>(*raw);
    packed_ = true;
  } else if (!packed_) {
    text_.assign(text);
  } else {
    std::string copy(text);  // may throw while the digest is still intact
    new (&text_) std::string(std::move(copy));
    packed_ = false;
  }
}

std::string DigestText::str() const { return packed_ ? unpacked_digest(raw_) : text_; }

void DigestText::append_to(std::string& out) const {
  if (packed_) {
    out += unpacked_digest(raw_);
  } else {
    out += text_;
  }
}

bool DigestText::equals(std::string_view text) const {
  if (!packed_) return text_ == text;
  // Packs the argument instead of unpacking this digest, so no 64-character string is built. A
  // text that does not pack cannot equal a packed one.
  auto raw = packed_digest(text);
  return raw && *raw == raw_;
}

bool operator==(const DigestText& a, const DigestText& b) {
  if (a.packed_ != b.packed_) return false;
  return a.packed_ ? a.raw_ == b.raw_ : a.text_ == b.text_;
}

std::ostream& operator<<(std::ostream& out, const DigestText& digest) { return out << digest.str(); }

// ---- SegmentDigests ----------------------------------------------------------

SegmentDigests::SegmentDigests(const std::vector<std::string>& texts) : list_(std::make_unique<List>()) {
  list_->reserve(texts.size());
  for (const std::string& text : texts) list_->emplace_back(text);
}

bool operator==(const SegmentDigests& a, const SegmentDigests& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool operator==(const SegmentDigests& a, const std::vector<std::string>& texts) {
  // None differs even from an empty `texts`; an empty list equals it.
  if (!a || a->size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if ((*a)[i] != texts[i]) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> json_written_form(const SegmentDigests& segments) {
  if (!segments) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(segments->size());
  for (const DigestText& digest : *segments) texts.push_back(digest.str());
  return texts;
}

std::ostream& operator<<(std::ostream& out, const SegmentDigests& segments) {
  if (!segments) return out << "none";
  out << '[';
  for (std::size_t i = 0; i < segments->size(); ++i) out << (i > 0 ? ", " : "") << (*segments)[i];
  return out << ']';
}

}  // namespace qx
