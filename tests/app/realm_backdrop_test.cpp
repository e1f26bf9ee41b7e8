// The realm backdrop: the start-up task that caches the signed realm video,
// checked through the headless driver against publisher-built nginx mirrors
// (its log line, the cache folder, realm_loop_data), and the file-name rule.
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mirror_session.hpp"
#include "base/sha256.hpp"
#include "jobs/realm_backdrop.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::get_file;
using test::MirrorSession;
using test::NginxServer;
using test::put_file;

TEST(RealmFileIdTest, KeepsLettersDigitsDashAndDotOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3", "3"},
      {"1.2 beta/3", "1.2_beta_3"},
      {"1.0 beta/2", "1.0_beta_2"},
      {"v-1.0", "v-1.0"},
      {"caf\xc3\xa9", "caf_"},          // one character, two bytes
      {"\xf0\x9f\x8c\x8a!", "__"},      // four bytes, then one
      {"a\\b:c*", "a_b_c_"},
      {"..", ".."},
      {"", ""},
  };
  for (const auto& [version, id] : cases) EXPECT_EQ(sanitize_file_id(version), id) << version;
}

class RealmBackdropTest : public ::testing::Test {
 protected:
  RealmBackdropTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // The video and its signed record (version "3") in mirror `m1`.
  void publish(const std::string& video) {
    put_file(dir_ / "pub" / "loop.webm", video);
    test::publish_recipe(json{{"realm", {{"video", "loop.webm"}, {"version", "3"}, {"path", "loop-3.webm"}}}},
                         dir_ / "pub", dir_ / "m1");
  }
  fs::path served_video() const { return dir_ / "m1" / "realm" / "loop-3.webm"; }
  fs::path cache() const { return dir_ / "xdg" / "Quillarc" / "realm"; }

  // Starts the driver and gives this run's log line of the task once it is
  // written (the end of input would stop the task before it).
  std::string run_task(const NginxServer& nginx) {
    const auto task_lines = [&](std::string* last) {
      std::size_t count = 0;
      std::error_code error;
      if (!fs::exists(exe_.parent_path() / "quillarc.log", error)) return count;
      std::istringstream log(get_file(exe_.parent_path() / "quillarc.log"));
      for (std::string line; std::getline(log, line);) {
        if (line.rfind("realm backdrop loop ", 0) != 0) continue;
        ++count;
        if (last != nullptr) *last = line;
      }
      return count;
    };
    const std::size_t before = task_lines(nullptr);
    driver_ = std::make_unique<MirrorSession>(exe_, dir_ / "xdg", nginx.bases());
    std::string line;
    bool logged = test::eventually([&] { return task_lines(&line) > before; });
    EXPECT_TRUE(logged);
    return line;
  }
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cache(), error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::GateDir dir_;
  fs::path exe_;
  std::unique_ptr<MirrorSession> driver_;
};

TEST_F(RealmBackdropTest, VerifiedVideoIsCachedAndAnsweredRaw) {
  const std::string video = test::pattern_bytes(700'000, 11);
  publish(video);
  // Older videos and partial files go; other files stay.
  put_file(cache() / "realm-loop-2.webm", "old");
  put_file(cache() / "realm-loop-3.part", "partial");
  put_file(cache() / "X.WEBM", "other");
  put_file(cache() / "notes.txt", "other");
  NginxServer nginx({dir_ / "m1"}, dir_ / "nginx");

  EXPECT_EQ(run_task(nginx), "realm backdrop loop ready (realm-loop-3.webm)");
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{"X.WEBM", "notes.txt", "realm-loop-3.webm"}));
  EXPECT_EQ(get_file(cache() / "realm-loop-3.webm"), video);
  EXPECT_EQ(driver_->call("realm_loop_data")["ok"], (json{{"bytes", video.size()}, {"sha256", sha256_hex(video)}}));
  EXPECT_EQ(driver_->finish(), 0);

  // Cached already: only the record and its signature are asked for.
  std::string before = nginx.access_log();
  EXPECT_EQ(run_task(nginx), "realm backdrop loop ready (realm-loop-3.webm)");
  EXPECT_EQ(driver_->finish(), 0);
  std::string after = nginx.access_log().substr(before.size());
  EXPECT_EQ(after.find("loop-3.webm"), std::string::npos) << after;
  EXPECT_NE(after.find("/realm/realm.json.sig"), std::string::npos) << after;
}

TEST_F(RealmBackdropTest, WrongVideosLeaveNothingAndLogTheirText) {
  const std::string video = test::pattern_bytes(50'000, 12);
  publish(video);
  const std::string digest = sha256_hex(video);
  std::string flipped = video;
  flipped[100] ^= 1;
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string line;  // a prefix when it ends with "size "
  };
  const std::vector<Case> cases = {
      {"one byte short", [&] { put_file(served_video(), video.substr(1)); },
       "realm backdrop loop unavailable: size 49999 != signed 50000"},
      {"digest", [&] { put_file(served_video(), flipped); },
       "realm backdrop loop unavailable: sha256 " + sha256_hex(flipped).substr(0, 16) + " != signed " +
           digest.substr(0, 16)},
      {"far over the size",
       [&] {
         // 1 GiB of holes: the transfer must stop near the signed size.
         std::ofstream(served_video(), std::ios::trunc);
         fs::resize_file(served_video(), 1ull << 30);
       },
       "realm backdrop loop unavailable: size "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    fs::remove(exe_.parent_path() / "quillarc.log");
    NginxServer nginx({dir_ / "m1"}, dir_ / ("nginx-" + std::to_string(&c - cases.data())));
    std::string line = run_task(nginx);
    if (c.line.ends_with("size ")) {
      EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
      EXPECT_TRUE(line.ends_with(" != signed 50000")) << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
    EXPECT_EQ(driver_->call("realm_loop_data")["err"], "no cached realm loop");
    EXPECT_EQ(driver_->finish(), 0);
    EXPECT_EQ(cache_entries(), std::vector<std::string>{}) << "no video and no partial file";
    std::smatch sent;
    std::string log = nginx.access_log();
    ASSERT_TRUE(std::regex_search(log, sent, std::regex(R"re("GET /realm/loop-3.webm [^"]*" \d+ (\d+) )re"))) << log;
    EXPECT_LT(std::stoull(sent[1]), 64ull << 20);
  }
}

}  // namespace
}  // namespace qx
