/*
 * Pins down how version texts are split into numbers and pre-release text, and how two of them are
 * ordered. Both tests walk a table of rows. The comparison test runs each pair in both directions,
 * so an ordering that is not symmetric fails too.
 */
#include "records/version.hpp"

#include <gtest/gtest.h>

namespace qx {
namespace {

// EXPECT_EQ compares these results as pointers, so both sides must come from this function rather
// than from a literal spelled out in a test.
const char* order_name(std::strong_ordering o) {
  return o == std::strong_ordering::less ? "less" : o == std::strong_ordering::greater ? "greater" : "equal";
}

TEST(VersionTest, ComparesAsTheOneOrdering) {
  struct Row {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  };
  // Missing numbers count as zero, and pre-release text ranks below none. Thus "1.0.12x" gives 1,
  // 0 and the text "12x", and loses to 1.0.1 at the third number, 0 against 1.
  const Row rows[] = {
      {"1.0.12", "v1.0.12", std::strong_ordering::equal},
      {"vv1.0.12", "1.0.12", std::strong_ordering::equal},
      {"V1.0.12", "1.0.12", std::strong_ordering::less},  // upper-case V stays: no numbers
      {"1.0", "1.0.0", std::strong_ordering::equal},
      {"1.0.12", "1.0.9", std::strong_ordering::greater},
      {"1.0.12-beta", "1.0.12", std::strong_ordering::less},
      {"1.0.12-beta.10", "1.0.12-beta.2", std::strong_ordering::less},
      {"1.0.12-beta", "1.0.12-beta.1", std::strong_ordering::less},  // a prefix is smaller
      {"1.0.12x", "1.0.1", std::strong_ordering::less},
      {"", "0", std::strong_ordering::less},
      {" 1.2.3 ", "1.2.3", std::strong_ordering::equal},
      {"\xC2\xA0" "1.2.3\n", "1.2.3", std::strong_ordering::equal},  // Unicode white space
      {"1.+2", "1.2", std::strong_ordering::equal},
      {"1. 2 .3", "1.2.3", std::strong_ordering::equal},
      {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
      {"1.18446744073709551616", "1.0", std::strong_ordering::less},  // too large: pre-release text
      {"2-rc", "10", std::strong_ordering::less},
      {"1.0-b", "1.0-a", std::strong_ordering::greater},
      {"1.0-\xC3\xA9", "1.0-z", std::strong_ordering::greater},  // bytes compared unsigned
  };
  for (const Row& row : rows) {
    EXPECT_EQ(order_name(compare_versions(row.a, row.b)), order_name(row.expected)) << row.a << " vs " << row.b;
    // 0 <=> expected turns less into greater and back, and leaves equal as it is.
    EXPECT_EQ(order_name(compare_versions(row.b, row.a)), order_name(0 <=> row.expected)) << row.b << " vs " << row.a;
  }
}

TEST(VersionTest, ParsesNumbersAndPreReleaseText) {
  struct Row {
    const char* text;
    ParsedVersion expected;
  };
  // Numbers end at the first part that is not one; the remaining parts, split at dots and hyphens,
  // are joined with dots. So "1..2" leaves an empty part and "2", giving ".2".
  const Row rows[] = {
      {"1.2.3-beta-1", {{1, 2, 3}, "beta.1"}},
      {"1.0.12x", {{1, 0}, "12x"}},
      {"", {{}, ""}},
      {"1..2", {{1}, ".2"}},
      {"1.-2", {{1}, ".2"}},
      {"1.2.", {{1, 2}, ""}},
      {"v1. beta .2", {{1}, " beta .2"}},
      {"4.5.6", {{4, 5, 6}, std::nullopt}},
  };
  for (const Row& row : rows) {
    const ParsedVersion parsed = parse_version(row.text);
    EXPECT_EQ(parsed.numbers, row.expected.numbers) << row.text;
    // A trailing dot gives an empty text, which must stay distinct from no text at all.
    EXPECT_EQ(parsed.pre_release, row.expected.pre_release) << row.text;
  }
}

}  // namespace
}  // namespace qx
