#include "base/utf8.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(Utf8Test, MalformedFormsAreRefused) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // 2-, 3- and 4-byte forms
      {"\xF4\x8F\xBF\xBF", true},                                 // U+10FFFF
      {"\xC0\xAF", false},                                        // overlong '/'
      {"\xE0\x80\xAF", false},                                    // overlong, 3 bytes
      {"\xED\xA0\x80", false},                                    // surrogate U+D800
      {"\xF4\x90\x80\x80", false},                                // above U+10FFFF
      {"\xE2\x82", false},                                        // cut short
      {"\x80", false},                                            // continuation byte alone
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(std::string(text));
  }
}

TEST(Utf8Test, TrimRemovesUnicodeSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0" "a b\xE3\x80\x80", "a b"},             // U+00A0 and U+3000 at the ends, inner space kept
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},                // U+2003, U+2028
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // U+200B is not white space
      {" \xFF ", "\xFF"},                                // malformed bytes stay, spaces around go
      {"x \xC2", "x \xC2"},                              // a cut lead byte ends the trailing walk
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_unicode_whitespace(text), trimmed) << testing::PrintToString(std::string(text));
  }
}

}  // namespace
}  // namespace qx
