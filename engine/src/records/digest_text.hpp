// Digest texts of a manifest's files, held compactly: a large manifest lists a
// few hundred thousand files, each with a SHA-256 and perhaps per-segment
// SHA-256s, and most of its memory would otherwise be those texts' heap copies.
//
// Both types are plain values (copyable, movable, equality-comparable) and
// read and write through the strict JSON codec as the texts they hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/strict_json.hpp"

namespace qx {

// A digest text. A SHA-256 in lower-case hex (the form this system and its
// publisher write) is kept as its 32 raw bytes; any other text (upper-case,
// short, empty, not hex) is kept exactly as given. Reads back exactly what
// was set. 40 bytes wide, with no heap for a lower-case SHA-256.
class DigestText {
 public:
  DigestText() noexcept : text_() {}
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, DigestText>)
  explicit DigestText(const S& text) : text_() {
    assign(std::string_view(text));
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, DigestText>)
  DigestText& operator=(const S& text) {
    assign(std::string_view(text));
    return *this;
  }
  DigestText(const DigestText& other) : text_() { *this = other; }
  DigestText(DigestText&& other) noexcept : text_() { take(std::move(other)); }
  DigestText& operator=(const DigestText& other);
  DigestText& operator=(DigestText&& other) noexcept {
    if (this != &other) take(std::move(other));
    return *this;
  }
  ~DigestText() { drop_text(); }

  void assign(std::string_view text);

  // The raw bytes when the text is a lower-case SHA-256; null otherwise.
  const std::array<std::uint8_t, 32>* raw() const { return packed_ ? &raw_ : nullptr; }
  std::size_t size() const { return packed_ ? 64 : text_.size(); }
  bool empty() const { return size() == 0; }
  std::string str() const;
  explicit operator std::string() const { return str(); }
  void append_to(std::string& out) const;
  bool equals(std::string_view text) const;

  friend bool operator==(const DigestText& a, const DigestText& b);
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, DigestText>)
  friend bool operator==(const DigestText& a, const S& b) {
    return a.equals(std::string_view(b));
  }
  friend std::ostream& operator<<(std::ostream& out, const DigestText& digest);
  // What the JSON writers write.
  friend std::string json_written_form(const DigestText& digest) { return digest.str(); }

 private:
  void drop_text() noexcept;
  void take(DigestText&& other) noexcept;

  // Every lower-case SHA-256 is packed, so a packed and an unpacked value
  // never hold the same text.
  union {
    std::array<std::uint8_t, 32> raw_;  // packed_
    std::string text_;                  // !packed_
  };
  bool packed_ = false;
};

// A file's segment digests: none, or a list (which may be empty; an empty list
// is not none). Used like a std::optional of the list; one pointer wide.
class SegmentDigests {
 public:
  using List = std::vector<DigestText>;

  SegmentDigests() = default;
  SegmentDigests(std::nullopt_t) {}  // NOLINT: none, as for std::optional
  SegmentDigests(List list) : list_(std::make_unique<List>(std::move(list))) {}  // NOLINT
  SegmentDigests(const std::vector<std::string>& texts);                         // NOLINT
  SegmentDigests(const SegmentDigests& other)
      : list_(other.list_ ? std::make_unique<List>(*other.list_) : nullptr) {}
  SegmentDigests(SegmentDigests&&) noexcept = default;
  SegmentDigests& operator=(const SegmentDigests& other) {
    if (this != &other) list_ = other.list_ ? std::make_unique<List>(*other.list_) : nullptr;
    return *this;
  }
  SegmentDigests& operator=(SegmentDigests&&) noexcept = default;
  ~SegmentDigests() = default;

  bool has_value() const { return list_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  List& operator*() { return *list_; }
  const List& operator*() const { return *list_; }
  List* operator->() { return list_.get(); }
  const List* operator->() const { return list_.get(); }
  // An empty list in place of what was held.
  List& emplace() {
    list_ = std::make_unique<List>();
    return *list_;
  }
  void reset() { list_.reset(); }

  // Equal when both are none, or both lists hold the same texts in order.
  friend bool operator==(const SegmentDigests& a, const SegmentDigests& b);
  friend bool operator==(const SegmentDigests& a, const std::vector<std::string>& texts);
  friend std::ostream& operator<<(std::ostream& out, const SegmentDigests& segments);
  // What the JSON writers write: null, or the list of texts.
  friend std::optional<std::vector<std::string>> json_written_form(const SegmentDigests& segments);

 private:
  std::unique_ptr<List> list_;
};

}  // namespace qx

// ---- JSON: each reads and writes as the text, or the list of texts, it holds.

namespace qx::json::detail {

template <>
struct Codec<DigestText> : ScalarCodec<DigestText> {
  static constexpr std::string_view kExpected = "a string";
  static bool scalar(DigestText& t, const Scalar& v, std::string& e) {
    if (v.type != Scalar::Type::String) return e = type_error(v, kExpected), false;
    t.assign(*v.s);
    return true;
  }
};

template <>
struct Codec<SegmentDigests> {
  static constexpr std::string_view kExpected = "a sequence";
  static bool scalar(SegmentDigests& t, const Scalar& v, std::string& e) {
    if (v.type == Scalar::Type::Null) return t.reset(), true;
    e = type_error(v, kExpected);
    return false;
  }
  static std::unique_ptr<Frame> open_object(SegmentDigests& t, std::string& e) {
    return NoContainer::open_object(t, e);
  }
  static std::unique_ptr<Frame> open_array(SegmentDigests& t, std::string& e) {
    return Codec<SegmentDigests::List>::open_array(t.emplace(), e);
  }
};

}  // namespace qx::json::detail
