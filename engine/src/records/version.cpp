/*
 * Turns release version texts into a run of numbers plus an optional pre-release tail, and orders
 * two such texts. compare_versions parses both sides afresh through parse_version, which lets
 * parse_number decide where the numeric run ends. No state is kept between calls.
 */
#include "records/version.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace qx {
namespace {

// A decimal u64 after trimming, with one optional leading '+'.
std::optional<std::uint64_t> parse_number(std::string_view piece) {
  piece = trim_unicode_whitespace(piece);
  // std::from_chars accepts no leading '+', so one is dropped here; a second one makes the piece
  // fail.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = piece.data() + piece.size();
  auto [ptr, ec] = std::from_chars(piece.data(), end, value);
  // from_chars stops at the first non-digit, so "12a" leaves ptr short of end and is refused
  // whole. A value above the u64 range sets ec and is refused too.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  text = trim_unicode_whitespace(text);
  while (text.starts_with('v')) text.remove_prefix(1);

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Running to i == size pushes the last piece, which has no separator after it: "1.2-rc1" gives
  // "1", "2", "rc1".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '-') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }

  ParsedVersion parsed;
  std::size_t i = 0;
  for (; i < pieces.size(); ++i) {
    const auto number = parse_number(pieces[i]);
    if (!number) break;
    parsed.numbers.push_back(*number);
  }
  // Everything from the first non-number on is text, later numbers included: "1.0-beta-2" gives 1,
  // 0 and "beta.2".
  if (i < pieces.size()) {
    std::string pre(pieces[i]);
    for (++i; i < pieces.size(); ++i) {
      pre += '.';
      pre += pieces[i];
    }
    parsed.pre_release = std::move(pre);
  }
  return parsed;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const ParsedVersion pa = parse_version(a);
  const ParsedVersion pb = parse_version(b);
  const std::size_t n = std::max(pa.numbers.size(), pb.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < pa.numbers.size() ? pa.numbers[i] : 0;
    const std::uint64_t y = i < pb.numbers.size() ? pb.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  // Reached only with equal numbers, as for "1.2" and "1.2.0-rc1", where the first is greater.
  if (!pa.pre_release && !pb.pre_release) return std::strong_ordering::equal;
  if (!pa.pre_release) return std::strong_ordering::greater;
  if (!pb.pre_release) return std::strong_ordering::less;
  // std::string compares as unsigned bytes (char_traits<char>::lt).
  const int c = pa.pre_release->compare(*pb.pre_release);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::string older_release_refusal(std::string_view offered, std::string_view suffix) {
  return fmt::format("mirror offered {} which is OLDER than the last seen release; refusing{}", offered, suffix);
}

}  // namespace qx
