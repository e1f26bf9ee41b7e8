#include "base/lib.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

using Bases = std::vector<std::string>;

TEST(LibTest, ErrorsDisplayWithTheirKindPrefix) {
  EXPECT_EQ(EngineError::http("timed out").display(), "http: timed out");
  EXPECT_EQ(EngineError::io("a: No such file").display(), "io: a: No such file");
  EXPECT_EQ(EngineError::json("missing field `x`").display(), "json: missing field `x`");
  EXPECT_EQ(EngineError::signature("bad").display(), "signature: bad");
  EXPECT_EQ(EngineError::integrity("a: hash mismatch").display(), "integrity: a: hash mismatch");
  EXPECT_EQ(EngineError::stalled("slow").display(), "stalled: slow");
  EXPECT_EQ(EngineError::other("unsupported manifest schema 5 (app too old?)").display(),
            "unsupported manifest schema 5 (app too old?)");
  EXPECT_TRUE(EngineError::cancelled().is_cancelled());
  EXPECT_FALSE(EngineError::signature("cancelled").is_cancelled());
  EXPECT_EQ(fmt::format("{}", EngineError::io("x")), "io: x");
}

TEST(LibTest, MirrorListFromTheEnvironmentValue) {
  const Bases builtin = builtin_mirrors();
  ASSERT_EQ(builtin.size(), 5u);
  for (std::size_t i = 0; i < builtin.size(); ++i) {
    EXPECT_TRUE(builtin[i].starts_with("https://")) << builtin[i];
    EXPECT_FALSE(builtin[i].ends_with("/")) << builtin[i];
    EXPECT_NE(builtin[i].find(std::to_string(i + 1)), std::string::npos) << "mirror number in the host: " << builtin[i];
  }

  struct Row {
    const char* value;  // nullptr: unset
    Bases expected;
  };
  const std::vector<Row> rows = {
      {nullptr, builtin},
      {"", builtin},
      {" https://a.example/q/ ,   , http://b.example//", {"https://a.example/q", "http://b.example"}},
      {" , \t, /, //,\xE2\x80\x83/", builtin},  // empty, white space, '/' only (U+2003 is white space)
      {"a,a,b", {"a", "a", "b"}},               // order and duplicates stay, no scheme check
      {"\xC2\xA0http://x/\xC2\xA0", {"http://x"}},
      {"http://x/ /", {"http://x/ "}},           // trimmed first, then the trailing '/' run
      {"http://ok,\xFF", builtin},               // not valid Unicode
  };
  for (const Row& row : rows) {
    EXPECT_EQ(mirrors_from_env_value(row.value), row.expected) << (row.value ? row.value : "<unset>");
  }
}

// Sets QUILLARC_MIRRORS for one scope and restores it after.
class ScopedMirrorsEnv {
 public:
  explicit ScopedMirrorsEnv(const char* value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  ~ScopedMirrorsEnv() {
    if (saved_) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "QUILLARC_MIRRORS";
  std::optional<std::string> saved_;
};

TEST(LibTest, ConfiguredMirrorsReadTheEnvironmentOnEveryCall) {
  {
    ScopedMirrorsEnv env("http://127.0.0.1:1/m/");
    EXPECT_EQ(configured_mirrors(), Bases{"http://127.0.0.1:1/m"});
  }
  {
    ScopedMirrorsEnv env(nullptr);
    EXPECT_EQ(configured_mirrors(), builtin_mirrors());
  }
}

TEST(LibTest, TranslationChannelsAndTheirKey) {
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

TEST(LibTest, ScreenKeyRefusesUnusableKeys) {
  // The public key of the first RFC 8032 test vector.
  EXPECT_EQ(screen_key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "");
  EXPECT_NE(screen_key("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511"), "");
  EXPECT_NE(screen_key("g75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "");
  EXPECT_NE(screen_key("0100000000000000000000000000000000000000000000000000000000000000"), "");  // small order
  EXPECT_NE(screen_key("0200000000000000000000000000000000000000000000000000000000000000"), "");  // off the curve
}

}  // namespace
}  // namespace qx
