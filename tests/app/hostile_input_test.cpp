// Hostile input at the program's doors, through the headless driver: command
// lines nested past the reader's limit or repeating a key, and skip values
// that would otherwise grow the settings file without bound.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_process.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::get_file;
using test::HeadlessProcess;

// Starts a real driver process on a private settings folder, feeds it command lines and checks
// both the answers and the settings file on disk. One test sends raw lines that the JSON reader
// must reject before any command runs. The other sends well-formed skip commands whose values
// break the length or format rules. In both, the process has to stay usable and exit with 0 after
// the refusals.
class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest() : exe_(test::install_driver(dir_ / "bin")) {}

  std::unique_ptr<HeadlessProcess> start() {
    return std::make_unique<HeadlessProcess>(
        exe_, std::vector<std::string>{},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (dir_ / "xdg").string(), "QUILLARC_MIRRORS=http://127.0.0.1:9/a"});
  }
  fs::path config() const { return dir_ / "xdg" / "Quillarc" / "config.json"; }

  // Declared before exe_ because members are initialised in this order and the constructor
  // installs the driver under dir_.
  test::GateDir dir_;
  fs::path exe_;
};

// Gives valid JSON, an array within an array: nested(3) is "[[[]]]". Only the depth can make the
// reader object.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(HostileInputTest, CommandLinesPastTheNestingLimitOrWithARepeatedKeyAreRefusedWithTheReadersText) {
  auto driver = start();
  struct Case {
    std::string what;
    std::string line;
    std::string refusal;
  };
  // The lines are written as raw text since a json object could not hold the repeated key. In the
  // third case the two enclosing objects add to the 128 arrays, making 130 levels.
  const std::vector<Case> cases = {
      {"an id nested 100,000 deep", R"({"id":)" + nested(100'000) + R"(,"cmd":"app_version"})",
       "bad request: recursion limit exceeded"},
      {"arguments nested 100,000 deep", R"({"id":2,"cmd":"set_settings","args":{"skin":)" + nested(100'000) + "}}",
       "bad request: recursion limit exceeded"},
      {"arguments just past the limit", R"({"id":3,"cmd":"set_settings","args":{"skin":)" + nested(128) + "}}",
       "bad request: recursion limit exceeded"},
      {"a repeated key", R"({"id":4,"cmd":"app_version","cmd":"reset_all"})", "bad request: duplicate key `cmd`"},
  };
  // Lines without an id, such as events, are passed over. A refused line is answered with a null
  // id even where it carried a number, and contains("id") is still true for null, so the loop
  // stops there.
  for (const Case& c : cases) {
    driver->send_line(c.line);
    std::optional<json> answer;
    do {
      answer = driver->next();
    } while (answer && !answer->contains("id"));
    ASSERT_TRUE(answer.has_value()) << c.what << ": no answer, the driver ended or went quiet";
    EXPECT_EQ(*answer, (json{{"id", nullptr}, {"err", c.refusal}})) << c.what;
  }
  // Within the limit a deep value is only an argument of the wrong type.
  json within = driver->call(5, "set_settings", {{"skin", json::parse(nested(120))}});
  EXPECT_EQ(within["err"], "invalid args `skin` for command `set_settings`: invalid type: sequence, expected a string");
  EXPECT_EQ(driver->call(6, "app_version")["ok"], "1.0.12") << "the driver lives on";
  EXPECT_FALSE(fs::exists(config())) << "nothing was stored";
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(HostileInputTest, SkipValuesAreBoundedAndLongerOnesRefusedAsInvalidArguments) {
  auto driver = start();
  const std::string sha(40, 'a');
  ASSERT_EQ(driver->call(1, "quill_skip", {{"sha", sha}})["ok"], nullptr);
  const std::string version(64, '7');
  ASSERT_EQ(driver->call(2, "lang_skip", {{"version", version}})["ok"], nullptr);
  // Taken after skips at the exact bounds, 40 digits and 64 characters, so the later comparison
  // shows whether a refused value altered the file.
  const std::string stored = get_file(config());

  struct Case {
    std::string cmd;
    json args;
    std::string refusal;
  };
  const std::string bad_sha = "invalid args `sha` for command `quill_skip`: expected a commit id of 40 hexadecimal digits";
  const std::string long_version = "invalid args `version` for command `lang_skip`: longer than 64 characters";
  const std::vector<Case> cases = {
      {"quill_skip", {{"sha", std::string(8 << 20, 'a')}}, bad_sha},
      {"quill_skip", {{"sha", std::string(41, 'a')}}, bad_sha},
      {"quill_skip", {{"sha", std::string(39, 'a')}}, bad_sha},
      {"quill_skip", {{"sha", std::string(40, 'A')}}, bad_sha},
      {"quill_skip", {{"sha", std::string(39, 'a') + "g"}}, bad_sha},
      {"lang_skip", {{"version", std::string(8 << 20, '1')}}, long_version},
      {"lang_skip", {{"variant", "prere"}, {"version", std::string(65, '1')}}, long_version},
  };
  // Starts clear of ids 1 and 2 used above; the seven cases take 10 to 16 and the empty skip takes
  // 17.
  int id = 10;
  for (const Case& c : cases) {
    json answer = driver->call(id++, c.cmd, c.args);
    EXPECT_EQ(answer["err"], c.refusal) << c.cmd << " " << c.args.dump().substr(0, 80);
  }
  EXPECT_EQ(get_file(config()), stored) << "a refused skip stores nothing";
  // Empty text is the one exception to the 40-digit rule.
  EXPECT_EQ(driver->call(id++, "quill_skip", {{"sha", ""}})["ok"], nullptr) << "the empty text is stored";
  EXPECT_EQ(json::parse(get_file(config()))["quill_skip"], "");
  EXPECT_EQ(driver->finish(), 0);
}

}  // namespace
}  // namespace qx
