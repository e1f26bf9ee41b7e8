// What a gate needs, asked three ways through the headless driver against
// nginx mirrors: the status, the gate listing and the sync give one verdict,
// never offer a release older than the one the gate has seen (a lagging
// mirror ranked first), stop with the window while they hash, and count the
// check's files while a sync checks a large gate.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::create_gate;
using test::Driver;
using test::get_file;
using test::is_phase;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;

class CheckRoadTest : public ::testing::Test {
 protected:
  CheckRoadTest() : exe_(test::install_driver(dir_ / "bin")) {}

  std::unique_ptr<Driver> driver(const std::vector<std::string>& mirrors, const std::vector<std::string>& env = {}) {
    return std::make_unique<Driver>(exe_, dir_ / "xdg", mirrors, env);
  }

  // Release `version` of one file "data/a.txt" reading `text`, published as
  // schema `schema` (1, or 2 with one pack) into `mirror`.
  void publish(int schema, const std::string& version, const std::string& text, const fs::path& mirror) {
    const fs::path src = dir_ / ("src-" + version);
    fs::remove_all(src);
    put_file(src / "data" / "a.txt", text);
    if (schema == 1) {
      test::run_publisher({"v1", "--src", src.string(), "--out", mirror.string(), "--product", "client",
                           "--version", version, "--title", "Quill Client", "--segment-size", "65536"});
      return;
    }
    json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", version}, {"src", src.string()}, {"method", 0}};
    json recipe = {{"products", json::array({{{"product", "client"},
                                              {"schema", 2},
                                              {"version", version},
                                              {"title", "Quill Client"},
                                              {"segment_size", 65536},
                                              {"artifacts", json::array({pack})}}})}};
    put_file(dir_ / "recipe.json", recipe.dump(2));
    test::run_publisher({"recipe", (dir_ / "recipe.json").string(), "--out", mirror.string()});
  }

  static std::string sync(Driver& d) {
    json answer = d.start("start_sync", {{"product", "client"}});
    EXPECT_EQ(answer["ok"], nullptr) << answer;
    json last = d.until_final_phase()["payload"];
    return last["state"].get<std::string>() + " " + last["message"].get<std::string>();
  }

  // The state and repair mark the status gives, and those of the listing's
  // only row.
  static std::pair<std::string, bool> status_of(Driver& d) {
    json answer = d.call("status", {{"product", "client"}});
    EXPECT_TRUE(answer.contains("ok")) << answer;
    json reply = answer.value("ok", json::object());
    EXPECT_EQ(reply.value("version", ""), "1.0.1") << reply;
    return {reply.value("state", ""), reply.value("repair", false)};
  }
  static std::pair<std::string, bool> row_of(Driver& d) {
    json answer = d.call("list_instances");
    EXPECT_TRUE(answer.contains("ok")) << answer;
    json row = answer["ok"]["instances"].at(0);
    return {row.value("state", ""), row.value("repair", false)};
  }

  // Lines of the pause mark file (QX_FILE_CHECK_MARK).
  static std::size_t pauses(const fs::path& mark) {
    if (!fs::exists(mark)) return 0;
    const std::string text = get_file(mark);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  test::GateDir dir_;
  fs::path exe_;
};

// The gate holds release 1.0.1; the mirror ranked first then falls back to
// a correctly signed 1.0.0. Status, listing and sync all judge the gate
// against 1.0.1: up to date when intact and, for schema 1, a repair when a
// file is damaged, which the sync mends with 1.0.1's bytes, never 1.0.0's.
TEST_F(CheckRoadTest, ALaggingMirrorIsOfferedByNoneAndAllThreeGiveOneVerdict) {
  for (int schema : {1, 2}) {
    SCOPED_TRACE(fmt::format("schema {}", schema));
    const fs::path old_mirror = dir_ / fmt::format("old-{}", schema);
    const fs::path new_mirror = dir_ / fmt::format("new-{}", schema);
    publish(schema, "1.0.1", "release 1.0.1\n", old_mirror);
    publish(schema, "1.0.1", "release 1.0.1\n", new_mirror);
    NginxServer nginx({old_mirror, new_mirror}, dir_ / fmt::format("nginx-{}", schema));
    fs::remove_all(dir_ / "xdg");
    auto d = driver(nginx.bases());
    const fs::path gate = dir_ / fmt::format("gate-{}", schema);
    create_gate(*d, gate);
    ASSERT_EQ(sync(*d), "complete Quill Client · release 1.0.1");
    d->until(test::is_notification);

    publish(schema, "1.0.0", "release 1.0.0\n", old_mirror);
    EXPECT_EQ(status_of(*d), std::make_pair(std::string("uptodate"), false));
    EXPECT_EQ(row_of(*d), std::make_pair(std::string("uptodate"), false));
    EXPECT_EQ(sync(*d), "uptodate Quill Client · release 1.0.1");
    if (schema == 2) {
      // A pack's files are judged by its record here; damage in them is the
      // deep verify's to find.
      EXPECT_EQ(d->finish(), 0);
      continue;
    }

    put_file(gate / "data" / "a.txt", "damaged\n");
    EXPECT_EQ(status_of(*d), std::make_pair(std::string("update"), true));
    EXPECT_EQ(row_of(*d), std::make_pair(std::string("update"), true));
    EXPECT_EQ(sync(*d), "complete Quill Client · release 1.0.1");
    EXPECT_EQ(get_file(gate / "data" / "a.txt"), "release 1.0.1\n");
    EXPECT_EQ(status_of(*d), std::make_pair(std::string("uptodate"), false));
    EXPECT_EQ(d->finish(), 0);
  }
}

// Serves every file of the mirror tree `root` from `server`.
void serve_tree(test::FaultyServer& server, const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) server.put("/" + entry.path().lexically_relative(root).generic_string(), get_file(entry.path()));
  }
}

// The mirror that answers its probe first drips every body at one byte a
// second: the manifest fetch gives it up at the floor and the sync completes
// from the other mirror within a minute (not after the ten-minute total
// time-out), fetching no payload from the dripping one.
TEST_F(CheckRoadTest, AManifestDrippedByTheFirstMirrorCostsSecondsNotMinutes) {
  publish(1, "1.0.1", "release 1.0.1\n", dir_ / "mirror");
  test::FaultyServer dripping(test::Fault::Dribble), healthy;
  dripping.set_dribble_rate(1);
  healthy.set_answer_delay(300);  // ranked after the dripping mirror by the probe
  serve_tree(dripping, dir_ / "mirror");
  serve_tree(healthy, dir_ / "mirror");
  auto d = driver({dripping.base(), healthy.base()});
  const fs::path gate = dir_ / "gate";
  create_gate(*d, gate);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sync(*d), "complete Quill Client · release 1.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(get_file(gate / "data" / "a.txt"), "release 1.0.1\n");
  const auto heads = dripping.heads();
  EXPECT_TRUE(std::any_of(heads.begin(), heads.end(),
                          [](const std::string& h) { return h.starts_with("GET /client/manifest.json "); }))
      << "the dripping mirror was asked first";
  EXPECT_FALSE(std::any_of(heads.begin(), heads.end(),
                           [](const std::string& h) { return h.starts_with("GET /client/payload/"); }));
  EXPECT_EQ(d->finish(), 0);
}

// Each check pauses ten minutes before every file it hashes unless stopped,
// so only a stop that reaches the hashing ends the driver in time.
TEST_F(CheckRoadTest, ClosingWhileTheStatusAndTheListingHashEndsTheDriverWithinTwoSeconds) {
  publish(1, "1.0.1", pattern_bytes(8 << 20, 7), dir_ / "mirror");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  const fs::path mark = dir_ / "paused";
  auto d = driver(nginx.bases(), {"QX_PAUSE_BEFORE_SCAN_HASH_MS=600000", "QX_FILE_CHECK_MARK=" + mark.string()});
  const fs::path gate = dir_ / "gate";
  // The player's copy, never hashed: both checks must read it.
  put_file(gate / "data" / "a.txt", pattern_bytes(8 << 20, 7));
  create_gate(*d, gate);

  d->send("status", {{"product", "client"}});
  d->send("list_instances");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pauses(mark) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "awaited both checks at their file; pauses: " << pauses(mark);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const auto closed = std::chrono::steady_clock::now();
  const int status = d->finish(std::chrono::seconds(2));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_EQ(status, 0) << "the driver had not ended 2 s after its input closed (" << took << " s)";
  EXPECT_LE(took, 2.0);
}

// The sync's check pauses ten minutes before each file unless cancelled:
// cancel_job reaches it while it hashes, and the job ends "cancelled".
TEST_F(CheckRoadTest, CancelReachesASyncWhileItChecksTheGate) {
  publish(1, "1.0.1", pattern_bytes(1 << 20, 3), dir_ / "mirror");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  const fs::path mark = dir_ / "paused";
  auto d = driver(nginx.bases(), {"QX_PAUSE_BEFORE_SCAN_HASH_MS=600000", "QX_FILE_CHECK_MARK=" + mark.string()});
  const fs::path gate = dir_ / "gate";
  put_file(gate / "data" / "a.txt", pattern_bytes(1 << 20, 3));
  create_gate(*d, gate);

  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pauses(mark) < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "awaited the check at its file";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(d->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
  json last = d->until_final_phase()["payload"];
  EXPECT_EQ(last["state"], "error");
  EXPECT_EQ(last["message"], "cancelled");
  EXPECT_EQ(d->finish(), 0);
}

// A sync of a gate whose 64 files are present but were never hashed: while
// it checks them, the progress event counts files and bytes up to the
// release's totals.
TEST_F(CheckRoadTest, ASyncCountsTheFilesItChecksInItsProgress) {
  const fs::path src = dir_ / "src";
  const fs::path gate = dir_ / "gate";
  const std::uint64_t bytes = test::put_same_files(src, gate, 64, 17);
  test::run_publisher({"v1", "--src", src.string(), "--out", (dir_ / "mirror").string(), "--product", "client",
                       "--version", "1.0.1", "--title", "Quill Client", "--segment-size", "65536"});
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  // Every file waits 1 s before it is hashed: the check lasts several ticks.
  auto d = driver(nginx.bases(), {"QX_PAUSE_BEFORE_SCAN_HASH_MS=1000"});
  create_gate(*d, gate);

  const std::size_t from = d->mark();
  ASSERT_EQ(sync(*d), "uptodate Quill Client · release 1.0.1");
  const std::vector<json> ticks = test::ticks_during(d->since(from), "checking");
  ASSERT_GE(ticks.size(), 2u) << "a check of 64 files paused 1 s each lasts more than two ticks";
  test::expect_counts_grow(ticks, 64, bytes);
  EXPECT_EQ(d->finish(), 0);
}

}  // namespace
}  // namespace qx
