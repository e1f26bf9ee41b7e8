// The page's outbound links and the build's allow-list are one list: every
// address the page can send must be allowed, and every allowed address must
// be one the page sends.
#include "commands/allowed_urls.hpp"

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

// The quoted addresses inside the object literal `bx.<name> = { ... };`.
std::set<std::string> links_of(const std::string& script, const std::string& name) {
  std::string opening = "bx." + name + " = {";
  auto start = script.find(opening);
  if (start == std::string::npos) return {};
  auto end = script.find("};", start);
  std::string body = script.substr(start, end - start);
  std::set<std::string> urls;
  std::regex quoted("'(https?://[^']*)'");
  for (std::sregex_iterator it(body.begin(), body.end(), quoted), stop; it != stop; ++it) urls.insert((*it)[1]);
  return urls;
}

TEST(AllowedUrlsTest, PageLinksAreExactlyTheBuiltList) {
  auto urls = allowed_urls();
  std::set<std::string> built(urls.begin(), urls.end());
  ASSERT_EQ(urls.size(), 8u);
  ASSERT_EQ(built.size(), 8u) << "eight different addresses";
  // The page's source and the joined script the shell serves.
  for (const char* file : {"ui/src/bridge/25-links.js", "ui/bridge.js"}) {
    std::string script = test::get_file(fs::path(QX_SOURCE_DIR) / file);
    ASSERT_FALSE(script.empty()) << file;
    std::set<std::string> page = links_of(script, "LINKS");
    std::set<std::string> faq = links_of(script, "FAQ_LINKS");
    ASSERT_FALSE(page.empty()) << file;
    ASSERT_FALSE(faq.empty()) << file;
    page.merge(faq);
    EXPECT_EQ(page, built) << file;
  }
}

TEST(AllowedUrlsTest, OnlyTheWholeTextMatches) {
  for (const char* url : allowed_urls()) {
    std::string text = url;
    EXPECT_TRUE(is_allowed_url(text));
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& other : {text + "/", text + "?a=1", upper, " " + text, text.substr(0, text.size() - 1),
                                     text + std::string(1, '\0')}) {
      EXPECT_FALSE(is_allowed_url(other)) << other;
    }
  }
  EXPECT_FALSE(is_allowed_url(""));
}

}  // namespace
}  // namespace qx
