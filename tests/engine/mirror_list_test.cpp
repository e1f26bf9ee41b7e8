/*
 * Checks how a comma-separated environment value becomes a list of mirror bases, and when the
 * built-in list is used instead. A table feeds the parser directly, without touching the
 * environment. The last test sets the real variable through a scoped guard and asks for the
 * configured list, once with a value and once with the variable unset.
 */
#include "net/mirror_list.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

using Bases = std::vector<std::string>;

TEST(MirrorListTest, BasesFromTheEnvironmentValue) {
  const Bases builtin = builtin_mirrors();
  ASSERT_EQ(builtin.size(), 5u);
  for (std::size_t i = 0; i < builtin.size(); ++i) {
    EXPECT_TRUE(builtin[i].starts_with("https://")) << builtin[i];
    EXPECT_FALSE(builtin[i].ends_with("/")) << builtin[i];
    // The index counts from 0, so the first entry must hold a "1" and the fifth a "5"; reordering
    // the built-in list breaks this.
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
    // The old value is copied before the change, because setenv may invalidate the pointer getenv
    // returned.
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
  // Empty means the variable was unset; a variable set to "" is saved as an empty string and set
  // again.
  std::optional<std::string> saved_;
};

TEST(MirrorListTest, ConfiguredMirrorsReadTheEnvironmentOnEveryCall) {
  {
    ScopedMirrorsEnv env("http://127.0.0.1:1/m/");
    EXPECT_EQ(configured_mirrors(), Bases{"http://127.0.0.1:1/m"});
  }
  {
    ScopedMirrorsEnv env(nullptr);
    EXPECT_EQ(configured_mirrors(), builtin_mirrors());
  }
}

}  // namespace
}  // namespace qx
