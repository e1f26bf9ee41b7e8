// What a gate needs, asked three ways through the headless driver against
// nginx mirrors: the status, the gate listing and the sync give one verdict,
// never offer a release older than the one the gate has seen (a lagging
// mirror ranked first), judge each gate with its own last seen release, take
// the newest release the mirrors offer (and none of its payload from a
// mirror behind it), stop with the window while they hash, and count the
// check's files while a sync checks a large gate.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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
    publish_files(schema, version, {{"data/a.txt", text}}, mirror);
  }
  // The same with the files given (path, bytes); their source folder is
  // "src-<version>".
  void publish_files(int schema, const std::string& version,
                     const std::vector<std::pair<std::string, std::string>>& files, const fs::path& mirror) {
    const fs::path src = dir_ / ("src-" + version);
    fs::remove_all(src);
    for (const auto& [path, bytes] : files) put_file(src / path, bytes);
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

  // The mirror ranked first ("old-<schema>") and the other ("new-<schema>"),
  // both holding release `version` (data/a.txt "release <version>"), served
  // by one nginx; the driver's settings start afresh.
  struct TwoMirrors {
    fs::path old_mirror;
    fs::path new_mirror;
    std::unique_ptr<NginxServer> nginx;
  };
  TwoMirrors two_mirrors(int schema, const std::string& version) {
    TwoMirrors two{dir_ / fmt::format("old-{}", schema), dir_ / fmt::format("new-{}", schema), nullptr};
    publish(schema, version, "release " + version + "\n", two.old_mirror);
    publish(schema, version, "release " + version + "\n", two.new_mirror);
    two.nginx = std::make_unique<NginxServer>(std::vector<fs::path>{two.old_mirror, two.new_mirror},
                                              dir_ / fmt::format("nginx-{}", schema));
    fs::remove_all(dir_ / "xdg");
    return two;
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

  // Makes `id` the active gate. The final phase goes out just before the job
  // lets go of its product, so a switch right after a sync may still be
  // refused as busy: asked again until it is taken, for at most 30 s.
  static void activate(Driver& d, const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      json answer = d.call("set_active_instance", {{"id", id}});
      if (answer.contains("ok")) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "awaited the switch to gate " << id << ": " << answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static std::string make_gate(Driver& d, const fs::path& gate, const std::string& name) {
    fs::create_directories(gate);
    EXPECT_EQ(d.call("__pick", {{"path", gate.string()}})["ok"], nullptr);
    return d.call("create_instance", {{"name", name}})["ok"].value("id", "");
  }
  // The state of every row of the listing, by gate id.
  static std::map<std::string, std::string> row_states(Driver& d) {
    json answer = d.call("list_instances");
    EXPECT_TRUE(answer.contains("ok")) << answer;
    std::map<std::string, std::string> states;
    for (const json& row : answer["ok"]["instances"]) states[row["id"]] = row["state"];
    return states;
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
    const TwoMirrors mirrors = two_mirrors(schema, "1.0.1");
    auto d = driver(mirrors.nginx->bases());
    const fs::path gate = dir_ / fmt::format("gate-{}", schema);
    create_gate(*d, gate);
    ASSERT_EQ(sync(*d), "complete Quill Client · release 1.0.1");
    d->until(test::is_notification);

    // The first mirror's tree is put back to 1.0.0 (the publisher never goes
    // back over a release a folder holds).
    fs::remove_all(mirrors.old_mirror / "client");
    publish(schema, "1.0.0", "release 1.0.0\n", mirrors.old_mirror);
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
// second: the fetch gives up its signature at the floor and the sync completes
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
                          [](const std::string& h) { return h.starts_with("GET /client/manifest.json.sig "); }))
      << "the dripping mirror was asked";
  EXPECT_FALSE(std::any_of(heads.begin(), heads.end(),
                           [](const std::string& h) { return h.starts_with("GET /client/payload/"); }));
  EXPECT_EQ(d->finish(), 0);
}

// Gate A holds 1.0.0, gate B 1.0.1; the mirror ranked first still serves
// 1.0.0, the other 1.0.1. Each gate gets one verdict from the listing, its
// status (asked again and again) and its sync: A an update to 1.0.1, B up to
// date; after A's sync both rows say up to date.
TEST_F(CheckRoadTest, TwoGatesAtDifferentFloorsWithALaggingFirstMirrorGetOneVerdictEach) {
  for (int schema : {1, 2}) {
    SCOPED_TRACE(fmt::format("schema {}", schema));
    const TwoMirrors mirrors = two_mirrors(schema, "1.0.0");
    const fs::path gate_a = dir_ / fmt::format("a-{}", schema);
    const fs::path gate_b = dir_ / fmt::format("b-{}", schema);
    std::string a, b;
    {
      // Each gate installed from the current mirror alone.
      auto setup = driver({mirrors.nginx->base(1)});
      a = make_gate(*setup, gate_a, "A");
      activate(*setup, a);
      ASSERT_EQ(sync(*setup), "complete Quill Client · release 1.0.0");
      publish(schema, "1.0.1", "release 1.0.1\n", mirrors.new_mirror);
      b = make_gate(*setup, gate_b, "B");
      activate(*setup, b);
      ASSERT_EQ(sync(*setup), "complete Quill Client · release 1.0.1");
      EXPECT_EQ(setup->finish(), 0);
    }

    auto d = driver(mirrors.nginx->bases());
    EXPECT_EQ(row_states(*d), (std::map<std::string, std::string>{{a, "update"}, {b, "uptodate"}}));
    activate(*d, a);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(*d), std::make_pair(std::string("update"), false));
    activate(*d, b);
    EXPECT_EQ(status_of(*d), std::make_pair(std::string("uptodate"), false));
    EXPECT_EQ(row_states(*d), (std::map<std::string, std::string>{{a, "update"}, {b, "uptodate"}}));
    activate(*d, a);
    EXPECT_EQ(sync(*d), "complete Quill Client · release 1.0.1");
    EXPECT_EQ(get_file(gate_a / "data" / "a.txt"), "release 1.0.1\n");
    EXPECT_EQ(row_states(*d), (std::map<std::string, std::string>{{a, "uptodate"}, {b, "uptodate"}}));
    EXPECT_EQ(d->finish(), 0);
  }
}

// Two mirrors a release apart, the one behind ranked first, the gate at the
// older release: every status, the listing and the sync take the newer one,
// and none of its payload is asked of the mirror behind it.
TEST_F(CheckRoadTest, TwoMirrorsAReleaseApartAllTakeTheNewerAndTheOneBehindServesNoneOfItsPayload) {
  const auto files = [](const std::string& version) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < 8; ++i) out.emplace_back(fmt::format("data/f{}.txt", i), fmt::format("{} of {}\n", i, version));
    return out;
  };
  for (int schema : {1, 2}) {
    SCOPED_TRACE(fmt::format("schema {}", schema));
    const fs::path old_mirror = dir_ / fmt::format("old-{}", schema);
    const fs::path new_mirror = dir_ / fmt::format("new-{}", schema);
    publish_files(schema, "1.0.0", files("1.0.0"), old_mirror);
    publish_files(schema, "1.0.0", files("1.0.0"), new_mirror);
    // One server each, so each access log is one mirror's.
    NginxServer behind({old_mirror}, dir_ / fmt::format("nginx-old-{}", schema));
    NginxServer current({new_mirror}, dir_ / fmt::format("nginx-new-{}", schema));
    fs::remove_all(dir_ / "xdg");
    auto d = driver({behind.base(0), current.base(0)});
    const fs::path gate = dir_ / fmt::format("gate-{}", schema);
    create_gate(*d, gate);
    ASSERT_EQ(sync(*d), "complete Quill Client · release 1.0.0");
    d->until(test::is_notification);
    publish_files(schema, "1.0.1", files("1.0.1"), new_mirror);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(*d), std::make_pair(std::string("update"), false));
    EXPECT_EQ(row_of(*d), std::make_pair(std::string("update"), false));
    const std::size_t from = behind.access_log().size();
    EXPECT_EQ(sync(*d), "complete Quill Client · release 1.0.1");
    EXPECT_TRUE(test::sums_match(dir_ / "src-1.0.1", gate, dir_ / "sums"));
    EXPECT_EQ(behind.access_log().substr(from).find("/client/payload/"), std::string::npos)
        << behind.access_log().substr(from);
    EXPECT_EQ(status_of(*d), std::make_pair(std::string("uptodate"), false));
    EXPECT_EQ(d->finish(), 0);
  }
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
