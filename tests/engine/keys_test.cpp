/*
 * Checks which of two public keys a channel name selects, and which key texts are refused before
 * use.
 */
#include "trust/keys.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(KeysTest, TranslationChannelsAndTheirKey) {
  // The word alone or followed by a hyphen selects the translation key, so a bare "translation-"
  // counts. Case matters, and so does a leading space.
  const std::pair<const char*, bool> cases[] = {
      {"translation", true},   {"translation-prere", true}, {"translation-", true},
      {"Translation", false},  {"translatio", false},       {"translations", false},
      {"translation_x", false}, {" translation", false},    {"stable", false},
      {"", false},
  };
  const KeyRing keys{"main", "translation"};
  for (const auto& [channel, translation] : cases) {
    EXPECT_EQ(is_translation_channel(channel), translation) << channel;
    EXPECT_EQ(public_key_for_channel(keys, channel), translation ? "translation" : "main") << channel;
  }
}

TEST(KeysTest, ScreenKeyRefusesUnusableKeys) {
  // The public key of the first RFC 8032 test vector.
  EXPECT_EQ(screen_key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "");
  // A refusal is a non-empty text. These two have one digit too few and a digit outside hex.
  EXPECT_NE(screen_key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511"), "");
  EXPECT_NE(screen_key("g75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "");
  EXPECT_NE(screen_key("0100000000000000000000000000000000000000000000000000000000000000"), "");  // small order
  EXPECT_NE(screen_key("0200000000000000000000000000000000000000000000000000000000000000"), "");  // off the curve
}

}  // namespace
}  // namespace qx
