/*
 * Checks, trims and repairs UTF-8 text. Validation and trimming share one decoder, which yields a
 * code point and its length or 0 for malformed bytes, so both agree on what is well-formed. The
 * lossy copy works from its own lead-byte ranges instead, because it must also know how many bytes
 * of a broken sequence one replacement covers.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {
namespace {

// Decodes one UTF-8 code point at `pos`; returns its length, 0 when malformed.
std::size_t utf8_decode(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  char32_t min = 0;
  if (lead < 0x80) { cp = lead; return 1; }
  if ((lead & 0xE0) == 0xC0) { len = 2; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { len = 3; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { len = 4; cp = lead & 0x07; min = 0x10000; }
  else return 0;
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is malformed rather than read past it.
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // A value below min was spelled with more bytes than it needs: C0 AF decodes to 0x2F, under the
  // 0x80 that two bytes must reach, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = utf8_decode(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: walk forward code point by code point.
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < text.size()) {
    const std::size_t len = utf8_decode(text, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  // Trailing: find the start of the last code point, then test it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = utf8_decode(text, start, cp);
    // The code point must reach exactly to end. For a space followed by a stray 0x80, start lands
    // on the space and len is 1, but end - start is 2, so trimming stops.
    if (len != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_lossy(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The narrower ranges below exclude overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4) at the second byte. A lead byte that matches no case leaves width at 0.
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) width = 2;
    else if (lead == 0xE0) width = 3, lo = 0xA0;
    else if (lead == 0xED) width = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) width = 3;
    else if (lead == 0xF0) width = 4, lo = 0x90;
    else if (lead == 0xF4) width = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) width = 4;
    // The lead byte plus the continuation bytes that fit: the maximal subpart.
    std::size_t valid = 1;
    // For E2 82 41 the 82 fits and the 41 does not, so valid ends at 2: one U+FFFD replaces both
    // bytes and the 41 is read next as a plain letter.
    for (std::size_t k = 1; width != 0 && k < width && i + k < size; ++k) {
      const std::uint8_t low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
      if (bytes[i + k] < low || bytes[i + k] > high) break;
      ++valid;
    }
    if (width != 0 && valid == width) {
      out.append(reinterpret_cast<const char*>(bytes + i), width);
    } else {
      out.append(kReplacement);
    }
    i += valid;
  }
  return out;
}

}  // namespace qx
