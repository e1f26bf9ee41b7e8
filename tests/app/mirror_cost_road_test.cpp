// What hearing the mirrors costs a check, counted in the requests they get
// through the headless driver: five mirrors that agree cost one manifest a
// status and one for a listing of gates at three floors; a mirror that drips
// the manifest costs it once per run; a quick mirror replaying the current
// release does not hide the next one from a slower honest mirror; a sync's
// last piece raced between a slow mirror and a fast one is counted once.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "app/mirror_session.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Driver;
using test::get_file;
using test::NginxServer;
using test::put_file;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

std::size_t gets_of(const test::FaultyServer& server, const std::string& path) {
  const auto heads = server.heads();
  return static_cast<std::size_t>(std::count_if(
      heads.begin(), heads.end(), [&](const std::string& head) { return head.starts_with("GET " + path + " "); }));
}

void serve_tree(test::FaultyServer& server, const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      server.put("/" + entry.path().lexically_relative(root).generic_string(), get_file(entry.path()));
    }
  }
}

class MirrorCostRoadTest : public ::testing::Test {
 protected:
  MirrorCostRoadTest() : exe_(test::install_driver(dir_ / "bin")) {}

  std::unique_ptr<Driver> driver(const std::vector<std::string>& mirrors) {
    return std::make_unique<Driver>(exe_, dir_ / "xdg", mirrors, std::vector<std::string>{});
  }

  // Release `version` of `count` small files into `mirror`.
  void publish(const std::string& version, const fs::path& mirror, int count = 1) {
    const fs::path src = dir_ / ("src-" + version);
    fs::remove_all(src);
    for (int i = 0; i < count; ++i) put_file(src / fmt::format("data/f{}.txt", i), fmt::format("{} of {}\n", i, version));
    test::run_publisher({"v1", "--src", src.string(), "--out", mirror.string(), "--product", "client", "--version",
                         version, "--title", "Quill Client", "--segment-size", "65536"});
  }

  static json status(Driver& d) {
    json answer = d.call("status", {{"product", "client"}});
    EXPECT_TRUE(answer.contains("ok")) << answer;
    return answer.value("ok", json::object());
  }

  test::GateDir dir_;
  fs::path exe_;
};

// Five mirrors serve one release from one folder (one nginx, five ports, one
// access log): each status fetches the manifest once, not five times, and
// the listing of three gates at three different floors fetches it once too.
TEST_F(MirrorCostRoadTest, FiveAgreeingMirrorsCostOneManifestPerCheckAndPerListing) {
  const fs::path mirror = dir_ / "mirror";
  publish("1.0.2", mirror);
  NginxServer nginx(std::vector<fs::path>(5, mirror), dir_ / "nginx");
  auto d = driver(nginx.bases());
  const std::string manifest_get = "\"GET /client/manifest.json HTTP/1.1\" 200";
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(status(*d).value("version", ""), "1.0.2");
    EXPECT_EQ(count_of(nginx.access_log(), manifest_get), static_cast<std::size_t>(i)) << nginx.access_log();
  }
  EXPECT_EQ(count_of(nginx.access_log(), "\"GET /client/manifest.json.sig HTTP/1.1\" 200"), 10u);

  int n = 0;
  for (const char* floor : {"1.0.0", "1.0.1", "1.0.2"}) {
    const fs::path gate = dir_ / fmt::format("gate-{}", n++);
    fs::create_directories(gate);
    ASSERT_EQ(d->call("__pick", {{"path", gate.string()}})["ok"], nullptr);
    ASSERT_TRUE(d->call("create_instance", {{"name", fmt::format("G{}", n)}}).contains("ok"));
    put_file(gate / ".quillarc" / "state.json", json{{"last_versions", {{"client", floor}}}}.dump());
  }
  const std::size_t before = count_of(nginx.access_log(), manifest_get);
  json listing = d->call("list_instances");
  ASSERT_TRUE(listing.contains("ok")) << listing;
  ASSERT_EQ(listing["ok"]["instances"].size(), 3u);
  for (const json& row : listing["ok"]["instances"]) EXPECT_NE(row["state"], "unknown") << row;
  EXPECT_EQ(count_of(nginx.access_log(), manifest_get) - before, 1u) << nginx.access_log();
  EXPECT_EQ(d->finish(), 0);
}

// The mirror ranked first drips the manifest (its small signature comes in
// time): the first status gives it up at the grace and takes the manifest
// from the other mirror; the run remembers it, shows it slow on its row, and
// the second status asks it for no manifest at all.
TEST_F(MirrorCostRoadTest, AMirrorDrippingTheManifestIsAskedForItOncePerRun) {
  publish("1.0.1", dir_ / "mirror", 40);
  test::FaultyServer dripping(test::Fault::Dribble), healthy;
  dripping.set_dribble_rate(150, 100);
  healthy.set_answer_delay(300);  // ranked after the dripping mirror by the probe
  serve_tree(dripping, dir_ / "mirror");
  serve_tree(healthy, dir_ / "mirror");
  ASSERT_GT(get_file(dir_ / "mirror" / "client" / "manifest.json").size(), 6'000u)
      << "far more than drips in the grace";
  auto d = driver({dripping.base(), healthy.base()});

  json first = status(*d);
  EXPECT_EQ(first.value("version", ""), "1.0.1");
  EXPECT_EQ(gets_of(dripping, "/client/manifest.json"), 1u);
  EXPECT_TRUE(first["mirrors"][0].value("slow", false)) << first["mirrors"];
  EXPECT_FALSE(first["mirrors"][1].value("slow", true)) << first["mirrors"];

  json second = status(*d);
  EXPECT_EQ(second.value("version", ""), "1.0.1");
  EXPECT_EQ(gets_of(dripping, "/client/manifest.json"), 1u) << "the second status did not ask it again";
  EXPECT_TRUE(second["mirrors"][0].value("slow", false)) << second["mirrors"];
  EXPECT_EQ(d->finish(), 0);
}

// One mirror answers at once with the current release; an honest one offers
// the next release four seconds later, past the grace. Both statuses take
// the next release; the quick one's row says behind, the honest one's up and
// not behind.
TEST_F(MirrorCostRoadTest, AQuickReplayDoesNotHideTheNextReleaseOfASlowerMirror) {
  publish("1.0.0", dir_ / "replay");
  publish("1.0.1", dir_ / "honest");
  NginxServer replay({dir_ / "replay"}, dir_ / "nginx");
  test::FaultyServer honest;
  serve_tree(honest, dir_ / "honest");
  honest.set_answer_delay(4'000);
  auto d = driver({replay.base(0), honest.base()});
  for (int i = 0; i < 2; ++i) {
    json reply = status(*d);
    EXPECT_EQ(reply.value("version", ""), "1.0.1") << reply;
    ASSERT_EQ(reply["mirrors"].size(), 2u) << reply;
    EXPECT_TRUE(reply["mirrors"][0].value("behind", false)) << reply["mirrors"];
    EXPECT_TRUE(reply["mirrors"][1].value("up", false)) << reply["mirrors"];
    EXPECT_FALSE(reply["mirrors"][1].value("behind", true)) << reply["mirrors"];
  }
  EXPECT_EQ(d->finish(), 0);
}

// Both mirrors drip at first. Whichever is given the large file keeps
// dripping it; the other drips twice as fast from then on and sends each
// small file at once, while small files still stand in the queue: once they
// are done, an idle worker fetches the large file again from the faster
// mirror, and that copy wins after some seconds in which both copies stream.
// The change waits on the large file's request, not on time: with two
// workers the hundred and eighty small files keep one worker dripping for
// twenty seconds and more, ample time for a loaded machine to see the
// request, so the faster mirror is known fast by the time the queue runs
// dry. Every tick holds done_bytes <= total_bytes and percent <= 100, and the
// gate ends byte for byte as published.
TEST_F(MirrorCostRoadTest, ALastPieceRacedByAFasterMirrorCountsItsBytesOnce) {
  const fs::path src = dir_ / "src-race";
  constexpr std::uint64_t kLarge = 512 * 1024;
  put_file(src / "data" / "large.bin", test::pattern_bytes(kLarge, 5));
  for (int i = 0; i < 180; ++i) put_file(src / fmt::format("data/s{:03}.bin", i), test::pattern_bytes(8 * 1024, i));
  test::run_publisher({"v1", "--src", src.string(), "--out", (dir_ / "mirror").string(), "--product", "client",
                       "--version", "1.0.1", "--title", "Quill Client", "--segment-size", "1048576"});
  test::FaultyServer one(test::Fault::Dribble), two(test::Fault::Dribble);
  for (test::FaultyServer* server : {&one, &two}) {
    // 64 KB/s: above the speed floor, and a small file in two drips, so
    // neither mirror looks fast before the large file is handed out.
    server->set_dribble_rate(6400, 100);
    server->set_answer_delay(50);
    serve_tree(*server, dir_ / "mirror");
  }
  const std::string large = "/client/payload/data/large.bin";
  ASSERT_TRUE(fs::exists(dir_ / "mirror" / large.substr(1)));

  auto d = driver({one.base(), two.base()});
  ASSERT_EQ(d->call("set_settings", {{"workers", 2}})["ok"], nullptr);
  test::create_gate(*d, dir_ / "gate");
  const std::size_t mark = d->mark();
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}, {"takeUpdates", false}})["ok"], nullptr);
  test::FaultyServer* slow = nullptr;
  ASSERT_TRUE(test::eventually(
      [&] {
        if (gets_of(one, large) > 0) slow = &one;
        if (gets_of(two, large) > 0) slow = &two;
        return slow != nullptr;
      },
      std::chrono::seconds(30)));
  test::FaultyServer& fast = slow == &one ? two : one;
  fast.set_answer_delay(0);
  fast.set_dribble_rate(12800, 100);

  const json last = d->until_final_phase();
  EXPECT_EQ(last["payload"]["state"], "complete") << last;
  EXPECT_EQ(gets_of(fast, large), 1u) << "the large file was raced once";
  EXPECT_EQ(gets_of(*slow, large), 1u);
  const auto ticks = test::ticks_of(d->since(mark));
  ASSERT_FALSE(ticks.empty());
  for (const json& tick : ticks) {
    EXPECT_LE(tick["done_bytes"], tick["total_bytes"]) << tick;
    EXPECT_LE(tick["progress"]["done_bytes"], tick["progress"]["total_bytes"]) << tick;
    EXPECT_LE(tick["progress"]["percent"], 100) << tick;
  }
  EXPECT_TRUE(test::sums_match(src, dir_ / "gate", dir_ / "sums"));
  EXPECT_EQ(d->finish(), 0);
}

}  // namespace
}  // namespace qx
