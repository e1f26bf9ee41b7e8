/*
 * Reads a manifest's JSON in one forward pass straight into the Manifest, with no document tree in
 * between, and gives up with no result on text outside a narrow form: strings without escapes or
 * non-ASCII bytes, and unsigned whole numbers. A cursor class supplies the reading calls, and one
 * function per record hands it a callback that picks the field by key. The first false stops the
 * enclosing loops and passes up to the entry point, which drops the half-filled manifest. Known
 * keys are tracked in a bit mask per record, so repeated or missing ones are refused, while
 * unknown keys are skipped but must still be in the narrow form.
 */
#include "records/manifest_plain.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {
namespace {

// Bounds the recursion of skip_value on nested unknown values; deeper text is refused before it
// can use up the stack.
constexpr int kMaxDepth = 64;

// Reads JSON values from the front of the text. Every reading call returns
// false when the text is not in the plain form (see the header), after which
// the reader is of no further use.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

  // The next non-space byte, consumed when it is `c`.
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }

  // The view points into the text itself, so it is valid only as long as the text is.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t first = at_;
    for (; at_ < text_.size(); ++at_) {
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        out = text_.substr(first, at_ - first);
        ++at_;
        return true;
      }
      // An escape would need decoding, which a view into the text cannot give. Refusing bytes from
      // 0x80 up also means that no UTF-8 has to be checked.
      if (byte == '\\' || byte < 0x20 || byte >= 0x80) return false;
    }
    return false;
  }
  bool string(std::string& out) {
    std::string_view view;
    if (!string(view)) return false;
    out.assign(view);
    return true;
  }
  bool string(DigestText& out) {
    std::string_view view;
    if (!string(view)) return false;
    out.assign(view);
    return true;
  }

  bool number(std::uint64_t& out) {
    skip_space();
    const std::size_t first = at_;
    std::uint64_t value = 0;
    for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so far,
      // a next digit 5 gives exactly UINT64_MAX and passes; for a 6 the limit drops to
      // 1844674407370955160 and the number is refused.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    const std::size_t digits = at_ - first;
    // No digits covers a minus sign or any other stray byte; "0" passes but "01" does not, as JSON
    // allows no leading zero.
    if (digits == 0 || (digits > 1 && text_[first] == '0')) return false;
    // A fraction or an exponent makes it a floating-point number.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
    out = value;
    return true;
  }

  // `read_value(key)` per member; it reads the value or skips it.
  template <class ReadValue>
  bool object(ReadValue&& read_value) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      // After a comma another key must follow, so a trailing comma before the closing brace fails
      // here.
      if (!string(key) || !take(':') || !read_value(key)) return false;
    } while (take(','));
    return take('}');
  }

  template <class ReadElement>
  bool array(ReadElement&& read_element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!read_element()) return false;
    } while (take(','));
    return take(']');
  }

  bool skip_value(int depth = 0) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (at_ == text_.size()) return false;
    std::string_view ignored;
    std::uint64_t number_ignored = 0;
    switch (text_[at_]) {
      case '"': return string(ignored);
      case '{': return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array([&] { return skip_value(depth + 1); });
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      // A negative or fractional number fails here, so even under an unknown key it makes the
      // whole manifest unreadable.
      default: return number(number_ignored);
    }
  }

  bool word(std::string_view w) {
    skip_space();
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // The elements of the array that starts here, counted without reading
  // them; 0 when that cannot be told cheaply.
  std::size_t count_elements() {
    skip_space();
    if (at_ == text_.size() || text_[at_] != '[') return 0;
    std::size_t commas = 0;
    int depth = 0;
    for (std::size_t i = at_; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        do {
          // With an escape the closing quote could not be found by a plain search, so the count is
          // given up.
          if (++i == text_.size() || text_[i] == '\\') return 0;
        } while (text_[i] != '"');
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // Commas at depth 1 separate the elements: [{"a":1,"b":2},{}] has one, giving 2. An empty
        // array gives 1, which is harmless for a size hint.
        if (--depth == 0) return commas + 1;
      } else if (depth == 1 && c == ',') {
        ++commas;
      }
    }
    return 0;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Notes a known key; false when it was seen before in the same record.
bool first_time(std::uint32_t& seen, int bit) {
  const std::uint32_t mask = 1u << bit;
  if (seen & mask) return false;
  seen |= mask;
  return true;
}

bool read_strings(PlainReader& in, std::vector<std::string>& out) {
  return in.array([&] {
    out.emplace_back();
    return in.string(out.back());
  });
}

bool read_class(PlainReader& in, FileClass& out) {
  std::string_view name;
  if (!in.string(name)) return false;
  if (name == "managed") {
    out = FileClass::Managed;
  } else if (name == "seed-once") {
    out = FileClass::SeedOnce;
  } else {
    return false;
  }
  return true;
}

bool read_segments(PlainReader& in, SegmentDigests& out) {
  if (in.peek('n')) return in.word("null");
  // The list is made before reading, so "[]" leaves a present but empty list, while null leaves
  // the field untouched.
  SegmentDigests::List& list = out.emplace();
  return in.array([&] {
    list.emplace_back();
    return in.string(list.back());
  });
}

bool read_entry(PlainReader& in, FileEntry& entry) {
  std::uint32_t seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "path") return first_time(seen, 0) && in.string(entry.path);
    if (key == "size") return first_time(seen, 1) && in.number(entry.size);
    if (key == "sha256") return first_time(seen, 2) && in.string(entry.sha256);
    if (key == "class") return first_time(seen, 3) && read_class(in, entry.file_class);
    if (key == "segments") return first_time(seen, 4) && read_segments(in, entry.segments);
    return in.skip_value();
  });
  // Bits 0 to 3 are the required keys; "segments" has bit 4 and may be absent.
  return read && (seen & 0xF) == 0xF;
}

bool read_totals(PlainReader& in, Totals& totals) {
  std::uint32_t seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "files") return first_time(seen, 0) && in.number(totals.files);
    if (key == "bytes") return first_time(seen, 1) && in.number(totals.bytes);
    return in.skip_value();
  });
  return read && seen == 0x3;
}

// The shortest plain file entry: {"path":"","size":0,"sha256":"","class":"managed"}.
constexpr std::size_t kShortestPlainEntry = 50;

bool read_files(PlainReader& in, BulkVector<FileEntry>& files, std::size_t text_size) {
  // Sized once; a list of something else is never given more room than
  // the text could hold entries.
  files.reserve(std::min(in.count_elements(), text_size / kShortestPlainEntry));
  return in.array([&] {
    files.emplace_back();
    return read_entry(in, files.back());
  });
}

}  // namespace

std::optional<Manifest> read_plain_manifest(std::string_view text) {
  PlainReader in(text);
  Manifest m;
  std::uint32_t seen = 0;
  const bool read = in.object([&](std::string_view key) {
    if (key == "product") return first_time(seen, 0) && in.string(m.product);
    if (key == "title") return first_time(seen, 1) && in.string(m.title);
    if (key == "version") return first_time(seen, 2) && in.string(m.version);
    if (key == "segment_size") return first_time(seen, 3) && in.number(m.segment_size);
    if (key == "totals") return first_time(seen, 4) && read_totals(in, m.totals);
    if (key == "files") return first_time(seen, 5) && read_files(in, m.files, text.size());
    if (key == "removed") return first_time(seen, 6) && read_strings(in, m.removed);
    return in.skip_value();
  });
  // "removed" has bit 6, outside the mask 0x3F, and so is optional. Anything but white space after
  // the closing brace refuses the text.
  if (!read || (seen & 0x3F) != 0x3F || !in.at_end()) return std::nullopt;
  return m;
}

}  // namespace qx
