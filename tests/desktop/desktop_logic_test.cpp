// The window's pure parts: fitting to the monitor, answering the page's
// requests from an asset table, when to load the page again after its web
// process ended, and reading the bridge's messages.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "asset_server.hpp"
#include "page_restarts.hpp"
#include "shell_call.hpp"
#include "window_fit.hpp"

namespace qx::desktop {
namespace {

// The rows follow from a wanted size of 1360 x 760 and from room equal to the monitor divided by
// the scale, less 16 across and 64 down. At 1920 x 1080 and scale 1.5 that is 1280 - 16 = 1264 by
// 720 - 64 = 656. Each side shrinks by itself: a monitor 1375 wide costs one pixel of width and no
// height.
TEST(WindowFitTest, ShrinksOnlyWhenTheMonitorIsTooSmall) {
  struct Case {
    // The monitor's size before the scale is divided out.
    double width, height, scale;
    FitResult want;
  };
  const Case cases[] = {
      {1920, 1080, 1.0, {1360, 760, false}},  // available 1904 x 1016
      {1920, 1080, 1.25, {1360, 760, false}}, // available 1520 x 800
      {1366, 768, 1.0, {1350, 704, true}},
      {1920, 1080, 1.5, {1264, 656, true}},
      {1376, 824, 1.0, {1360, 760, false}},   // exactly enough
      {1375, 824, 1.0, {1359, 760, true}},
  };
  for (const auto& c : cases) {
    FitResult got = fit_size(c.width, c.height, c.scale);
    EXPECT_EQ(got.width, c.want.width) << c.width << "x" << c.height << " @" << c.scale;
    EXPECT_EQ(got.height, c.want.height) << c.width << "x" << c.height << " @" << c.scale;
    EXPECT_EQ(got.changed, c.want.changed) << c.width << "x" << c.height << " @" << c.scale;
  }
}

// A reload is refused when this end and the two before it all lie less than 60 s apart. With ends
// at 0, 100, 110 and 120 s, the one at 120 s is the third since 100 s and gets false, while the
// one at 0 s no longer counts.
TEST(PageRestartsTest, ThreeEndsWithinAMinuteStopTheReloads) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::chrono::milliseconds> ends;  // after the start
    // One answer for each entry of ends, in the same order.
    std::vector<bool> want;
  };
  const Case cases[] = {
      {{0s, 10s, 20s}, {true, true, false}},
      {{0s, 59'900ms, 59'999ms}, {true, true, false}},
      {{0s, 30s, 61s}, {true, true, true}},  // the first has left the minute
      {{0s, 60s, 70s}, {true, true, true}},  // exactly a minute apart is not within it
      {{0s, 100s, 110s, 120s}, {true, true, true, false}},
      {{0s, 70s, 140s, 210s, 280s}, {true, true, true, true, true}},
  };
  // The times are handed in, so the test never waits for a real minute.
  const auto start = PageRestarts::Clock::time_point{} + 1000h;
  for (const auto& c : cases) {
    // The object remembers earlier ends between calls, so each case needs a fresh one and must
    // feed its ends in order of time.
    PageRestarts restarts;
    std::vector<bool> got;
    for (auto at : c.ends) got.push_back(restarts.should_reload(start + at));
    EXPECT_EQ(got, c.want) << "case with " << c.ends.size() << " ends, last at " << c.ends.back().count() << " ms";
  }
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the room available and comes back as the bytes written. The resize below then cuts
  // the unused tail, which would otherwise count as part of the stream.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The order of the tries shows in the rows: "/guide" has neither an exact entry nor "/guide.html",
// so it ends at "/guide/index.html", while a path that matches nothing gets the page itself.
TEST(AssetServerTest, KeysFallBackToHtmlThenIndexThenThePage) {
  const std::string page = compress("<p>page</p>"), about = compress("about"), guide = compress("guide"),
                    script = compress("js();");
  const std::vector<EmbeddedAsset> assets = {
      {"/index.html", page}, {"/about.html", about}, {"/guide/index.html", guide}, {"/bridge.js", script}};
  struct Case {
    const char* path;
    const char* key;
    const char* body;
    // Follows the key found and not the path asked for: the missing "/no/such/file.png" is
    // answered as HTML.
    const char* type;
  };
  const Case cases[] = {
      {"/bridge.js", "/bridge.js", "js();", "text/javascript; charset=utf-8"},
      {"/about", "/about.html", "about", "text/html; charset=utf-8"},
      {"/guide", "/guide/index.html", "guide", "text/html; charset=utf-8"},
      {"/guide/", "/guide/index.html", "guide", "text/html; charset=utf-8"},
      {"/", "/index.html", "<p>page</p>", "text/html; charset=utf-8"},
      {"/no/such/file.png", "/index.html", "<p>page</p>", "text/html; charset=utf-8"},
      {"", "/index.html", "<p>page</p>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(assets, c.path);
    // The lines below dereference the result, so an empty one has to end the test here.
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->body, c.body) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
}

// The fallback ends at "/index.html"; when the table lacks it, a missing path gets no answer at
// all.
TEST(AssetServerTest, NothingAnswersWithoutThePageOrWithADamagedStream) {
  const std::string script = compress("js();");
  const std::vector<EmbeddedAsset> no_page = {{"/bridge.js", script}};
  EXPECT_FALSE(serve_asset(no_page, "/missing"));
  // One byte short, the stream begins well but never finishes, so this catches a decoder that
  // hands out what it has so far.
  const std::string truncated = script.substr(0, script.size() - 1);
  const std::vector<EmbeddedAsset> damaged = {{"/index.html", truncated}};
  EXPECT_FALSE(serve_asset(damaged, "/index.html"));
  EXPECT_FALSE(brotli_decode("not brotli at all"));
}

TEST(AssetServerTest, PolicyNamesTheScriptHashesAndKeepsTheRestClosed) {
  // The hashes arrive with their single quotes already on, as the policy syntax wants them.
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  std::string policy = content_security_policy(hashes);
  // Searched as one string, which fixes the order: 'self' first, then the hashes as given.
  EXPECT_NE(policy.find("script-src 'self' 'sha256-AAA=' 'sha256-BBB='"), std::string::npos) << policy;
  // Looked up one by one, so the directives may stand in any order in the policy.
  for (const char* part : {"object-src 'none'", "base-uri 'none'", "frame-src https://velkor28.net",
                           "font-src https://fonts.gstatic.com", "media-src 'self' blob:"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
}

TEST(ShellCallTest, TheOriginIsCheckedBeforeTheMessageIsReadAndNestingIsBounded) {
  // The brackets balance, so the text is well-formed JSON and only its depth can get it refused.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_id = R"({"id":)" + deep + R"(,"kind":"invoke","cmd":"app_version"})";
  // The id 7 stands before the deep part, yet the refusal carries a null id, because nothing is
  // taken from a message that fails to parse.
  const std::string deep_args = R"({"id":7,"kind":"invoke","cmd":"set_settings","args":{"skin":)" + deep + "}}";
  struct Case {
    std::string what;
    std::string text;
    std::string uri;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a foreign frame's deep message", deep_id, "https://velkor28.net/world", R"({"err":"refused: not the application page","id":null})"},
      {"a foreign frame's message that does not read", "{\"id\":", "about:srcdoc", R"({"err":"refused: not the application page","id":null})"},
      {"a foreign origin that starts like ours", R"({"id":1,"kind":"invoke","cmd":"app_version"})", "quillarc://apps/index.html",
       R"({"err":"refused: not the application page","id":null})"},
      {"the page's deep id", deep_id, "quillarc://app/index.html", R"({"err":"bad call: recursion limit exceeded","id":null})"},
      {"the page's deep arguments", deep_args, "quillarc://app/index.html", R"({"err":"bad call: recursion limit exceeded","id":null})"},
      {"a repeated key", R"({"id":1,"kind":"invoke","cmd":"app_version","cmd":"reset_all"})", "quillarc://app/index.html",
       R"({"err":"bad call: duplicate key `cmd`","id":null})"},
      {"no command", R"({"id":3,"kind":"invoke"})", "quillarc://app/index.html", R"({"err":"bad call","id":3})"},
  };
  for (const Case& c : cases) {
    auto read = read_shell_call(c.text, c.uri);
    // error() may be read only when there is no value, hence the assertion before it.
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.refusal) << c.what;
  }
  // Modest nesting has to pass and arrive unchanged, so the depth limit can't be met by refusing
  // all nested arguments.
  auto call = read_shell_call(R"({"id":4,"kind":"invoke","cmd":"get_settings","args":{"a":[[1]]}})", "quillarc://app/index.html");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->id, 4);
  EXPECT_EQ(call->kind, "invoke");
  EXPECT_EQ(call->cmd, "get_settings");
  EXPECT_EQ(call->args, nlohmann::json::parse(R"({"a":[[1]]})"));
  // Neither id nor args is required: a missing id becomes JSON null, and missing args an empty
  // object and not null.
  auto bare = read_shell_call(R"({"kind":"window","cmd":"minimize"})", "quillarc://app/index.html");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->id, nullptr);
  EXPECT_EQ(bare->args, nlohmann::json::object());
}

}  // namespace
}  // namespace qx::desktop
