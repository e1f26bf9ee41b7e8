// The gate listing: the build date and era read from a gate's own files, and
// the whole listing through the headless driver against nginx mirrors built
// by the publisher (three gates in three states, one probe round and one
// manifest fetch round per call, every row "unknown" without mirrors).
#include "jobs/instance_list.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_process.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HeadlessProcess;
using test::NginxServer;
using test::put_file;

// A date is matched by shape alone, four digits, two and two with dashes, and not checked against
// a calendar: "2019-99-00" counts. Digits touching a match don't spoil it, so "2024-01-0212" and
// "12024-01-02" both give "2024-01-02", while "2024-1-02" is one digit short and gives nothing. A
// title that isn't a string, a top level that isn't an object and cut-off JSON all read as no
// build instead of failing.
TEST(InstanceListTest, ClientBuildIsTheRightmostDateOfTheLocalManifestTitle) {
  struct Case {
    std::string manifest;  // the bytes of .quillarc/manifest.json; "-" for none
    std::optional<std::string> build;
  } cases[] = {
      {json{{"title", "Client 2023-01-02 build 2024-11-30 final"}}.dump(), "2024-11-30"},
      {json{{"title", "2024-11-30"}}.dump(), "2024-11-30"},
      {json{{"title", "Client build 2019-99-00"}}.dump(), "2019-99-00"},
      {json{{"title", "2024-01-0212"}}.dump(), "2024-01-02"},
      {json{{"title", "12024-01-02"}}.dump(), "2024-01-02"},
      {json{{"title", "Client 2024/01/02 and 2024-1-02"}}.dump(), std::nullopt},
      {json{{"title", "2024-01-0"}}.dump(), std::nullopt},
      {json{{"title", "2024-01-02-03"}}.dump(), "2024-01-02"},
      {json{{"title", 20240102}}.dump(), std::nullopt},
      {json{{"name", "2024-01-02"}}.dump(), std::nullopt},
      {"[\"2024-01-02\"]", std::nullopt},
      {"{\"title\": \"2024-01-02\"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row needs its own gate: in a shared one the "-" row would find the manifest the row
    // before it wrote.
    test::GateDir gate;
    if (c.manifest != "-") put_file(gate / ".quillarc" / "manifest.json", c.manifest);
    EXPECT_EQ(client_build_of(gate.path()), c.build) << c.manifest;
  }
}

// An era counts once its record parses and lists at least one artifact. A record that is missing,
// is not JSON or has an empty list is passed over, so the row with an empty Pre-Renewal record and
// a filled Renewal one gives "Renewal".
TEST(InstanceListTest, EraComesFromTheTranslationRecordsPreRenewalFirst) {
  // The artifact is marked as not applied on purpose: being listed is enough to name the era.
  const std::string listed = R"({"artifacts": {"t.zip": {"version": "1", "applied": false}}})";
  const std::string empty = R"({"artifacts": {}})";
  struct Case {
    const char* prere;  // installed.json of "translation-prere"; nullptr for none
    const char* renewal;
    std::optional<std::string> era;
  } cases[] = {
      {nullptr, nullptr, std::nullopt},
      {listed.c_str(), nullptr, "Pre-Renewal"},
      {nullptr, listed.c_str(), "Renewal"},
      {listed.c_str(), listed.c_str(), "Pre-Renewal"},
      {empty.c_str(), listed.c_str(), "Renewal"},
      {"not json", empty.c_str(), std::nullopt},
  };
  for (const auto& c : cases) {
    test::GateDir gate;
    if (c.prere != nullptr) put_file(gate / ".quillarc" / "translation-prere" / "installed.json", c.prere);
    if (c.renewal != nullptr) put_file(gate / ".quillarc" / "translation" / "installed.json", c.renewal);
    EXPECT_EQ(installed_era(gate.path()), c.era) << (c.prere ? c.prere : "-") << " / " << (c.renewal ? c.renewal : "-");
  }
}

// One driver; answers are read in order, other lines kept.
class ListDriver {
 public:
  // The settings folder is set through XDG_CONFIG_HOME, so registry and config stay under the
  // test's own folder. Mirrors go in as one comma-separated value: bases A and B become "A,B".
  ListDriver(const fs::path& exe, const fs::path& xdg, const std::vector<std::string>& mirrors) {
    std::string list;
    for (const auto& m : mirrors) list += (list.empty() ? "" : ",") + m;
    process_ = std::make_unique<HeadlessProcess>(
        exe,
        std::vector<std::string>{"--main-key", test::test_key(1).public_hex, "--translation-key",
                                 test::test_key(2).public_hex},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + xdg.string(), "QUILLARC_MIRRORS=" + list});
  }
  json call(const std::string& cmd, const json& args = json::object()) { return process_->call(++id_, cmd, args); }
  // A refusal is recorded as a failure but doesn't stop the test, and the caller gets null. A
  // command that succeeds without a result also gives null, so the check is on the "ok" key and
  // not on its value.
  json ok(const std::string& cmd, const json& args = json::object()) {
    json answer = call(cmd, args);
    EXPECT_TRUE(answer.contains("ok")) << cmd << " " << answer;
    return answer.value("ok", json());
  }
  // The order matters: create_instance is given only a name, so the folder has to come from the
  // pick just before it. A folder that already holds files is fine, which the cut-short install
  // below relies on.
  std::string make_gate(const fs::path& gate, const std::string& name) {
    fs::create_directories(gate);
    ok("__pick", {{"path", gate.string()}});
    return ok("create_instance", {{"name", name}}).value("id", "");
  }
  // Syncs the client of gate `id` and gives the final phase's state.
  // The final phase goes out just before the job lets go of its product, so
  // a switch right after it may still be refused as busy: ask again briefly.
  void activate(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      json answer = call("set_active_instance", {{"id", id}});
      // The deadline is checked after the call, so at least one attempt is made and the failure
      // shows the last refusal. With 50 ms between attempts, 10 s allow at most about 200 of them.
      if (answer.contains("ok") || std::chrono::steady_clock::now() > until) {
        EXPECT_TRUE(answer.contains("ok")) << answer;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string sync(const std::string& id) {
    // start_sync names a product and no gate, so the gate to sync must be the active one first. It
    // stays active afterwards.
    activate(id);
    ok("start_sync", {{"product", "client"}});
    for (;;) {
      // The 120 s limit applies to each line, not to the whole sync, so a long job passes as long
      // as it keeps reporting.
      auto line = process_->next(std::chrono::seconds(120));
      if (!line) throw std::runtime_error("driver went quiet");
      // Lines without an "event" key, such as answers, read as "" here and are skipped.
      if (line->value("event", "") != "qx://phase") continue;
      std::string state = (*line)["payload"]["state"];
      if (state == "complete" || state == "uptodate" || state == "error") return state;
    }
  }
  int finish() { return process_->finish(); }

 private:
  std::unique_ptr<HeadlessProcess> process_;
  int id_ = 0;
};

class GateListingTest : public ::testing::Test {
 protected:
  GateListingTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // Release 1 is the pack alone; release 2 adds a data patch.
  void publish(int release, const std::string& title) {
    // The pack keeps version "1" in both releases; in release 2 only its patch leads on to "2".
    json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 0}};
    if (release == 2) {
      pack["patches"] = json::array({{{"to", "2"}, {"file", "data-2.zip"}, {"src", "patch2"}, {"method", 0}}});
    }
    json recipe = {{"products", json::array({{{"product", "client"},
                                              {"schema", 2},
                                              {"version", std::to_string(release)},
                                              {"title", title},
                                              {"segment_size", 65536},
                                              {"artifacts", json::array({pack})}}})}};
    // The recipe is written beside the "pack" and "patch2" folders its "src" keys name, so a test
    // must fill those before it publishes. Both releases go to the same mirror folder, so a
    // running server offers the new one at once.
    put_file(dir_ / "recipe.json", recipe.dump(2));
    test::run_publisher({"recipe", (dir_ / "recipe.json").string(), "--out", (dir_ / "mirror").string()});
  }

  // Must stay declared above exe_: members are built in declaration order, and exe_ is initialised
  // from a path inside this folder.
  test::GateDir dir_;
  fs::path exe_;
};

// Requests of the access log from `from` on, each as "<method> <path>".
std::vector<std::string> requests_since(const std::string& log, std::size_t from) {
  std::vector<std::string> out;
  // `from` is an earlier size of the same log. A value beyond the log's end would make substr
  // throw.
  std::istringstream lines(log.substr(from));
  for (std::string line; std::getline(lines, line);) {
    // In a line with "GET /client/manifest.json HTTP/1.1" this gives "GET /client/manifest.json".
    // Without a quote the second search starts at npos and finds nothing either, so such a line is
    // skipped below.
    auto open = line.find('"');
    auto proto = line.find(" HTTP/", open);
    if (open == std::string::npos || proto == std::string::npos) continue;
    out.push_back(line.substr(open + 1, proto - open - 1));
  }
  return out;
}

TEST_F(GateListingTest, ThreeGatesOneProbeRoundOneFetchAndUnknownWhenOffline) {
  put_file(dir_ / "pack" / "data" / "a.txt", "a version 1\n");
  put_file(dir_ / "pack" / "data" / "b.txt", "b version 1\n");
  put_file(dir_ / "patch2" / "data" / "a.txt", "a version 2\n");
  publish(1, "Quill Client 2023-07-01 · build 2024-05-06");
  // One folder served twice makes two mirrors with identical content, so the request counts below
  // can tell work done per mirror from work done once.
  NginxServer nginx({dir_ / "mirror", dir_ / "mirror"}, dir_ / "nginx");
  ListDriver d(exe_, dir_ / "xdg", nginx.bases());

  std::string up = d.make_gate(dir_ / "up", "Up");
  std::string behind = d.make_gate(dir_ / "behind", "Behind");
  std::string empty = d.make_gate(dir_ / "empty", "Empty");
  ASSERT_EQ(d.sync(up), "complete");
  ASSERT_EQ(d.sync(behind), "complete");
  // Only "Up" syncs after this, so "Behind" still holds release 1 and "Empty" has never held one:
  // one gate for each of the three states.
  publish(2, "Quill Client 2023-07-01 · build 2025-02-03");
  ASSERT_EQ(d.sync(up), "complete");
  // Syncing "Up" made it active. Switching away shows that the active mark follows the registry
  // and not the last sync.
  d.activate(behind);
  // The gate's own record may name its server.
  json record = json::parse(test::get_file(dir_ / "behind" / ".quillarc" / "instance.json"));
  record["server"] = "Chaos";
  put_file(dir_ / "behind" / ".quillarc" / "instance.json", record.dump(2));

  // Taken after the syncs, so that only the listing's own requests are counted.
  std::size_t mark = nginx.access_log().size();
  json listing = d.ok("list_instances");
  // The whole answer is compared, so an added or missing field fails too. client_build follows
  // each gate's own manifest: "Behind" shows 2024-05-06 although 2025-02-03 is on offer, and the
  // earlier 2023-07-01 in both titles is passed over.
  json expected = {
      {"active", behind},
      {"instances",
       {{{"active", false}, {"client_build", "2025-02-03"}, {"era", nullptr}, {"failure", nullptr}, {"held", "2"},
         {"id", up}, {"installed", true}, {"name", "Up"}, {"offered", "2"}, {"repair", false}, {"server", nullptr},
         {"state", "uptodate"}, {"verdict", "up_to_date"}},
        {{"active", true}, {"client_build", "2024-05-06"}, {"era", nullptr}, {"failure", nullptr}, {"held", "1"},
         {"id", behind}, {"installed", true}, {"name", "Behind"}, {"offered", "2"}, {"repair", false},
         {"server", "Chaos"}, {"state", "update"}, {"verdict", "update"}},
        {{"active", false}, {"client_build", nullptr}, {"era", nullptr}, {"failure", nullptr}, {"held", nullptr},
         {"id", empty}, {"installed", false}, {"name", "Empty"}, {"offered", "2"}, {"repair", false},
         {"server", nullptr}, {"state", "install"}, {"verdict", "install"}}}}};
  EXPECT_EQ(listing, expected);
  auto requests = requests_since(nginx.access_log(), mark);
  // Sorted because the order in which two mirrors are asked is not part of the promise; only the
  // five requests are.
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /client/manifest.json", "GET /client/manifest.json.sig",
                                                "GET /client/manifest.json.sig", "HEAD /client/manifest.json",
                                                "HEAD /client/manifest.json"}))
      << "one probe and one signature of each mirror, and one manifest, from the mirror the same signature names "
         "first, for the three gates' floors";

  nginx.stop();
  json offline = d.ok("list_instances");
  EXPECT_EQ(offline["active"], behind);
  ASSERT_EQ(offline["instances"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Starts from the online row and changes only what depends on the mirrors, so held release,
    // build, server and active mark must come out the same offline.
    json row = expected["instances"][i];
    row["state"] = "unknown";
    // Offline is the row's verdict; the release each gate holds stays named.
    row["verdict"] = "offline";
    row["offered"] = nullptr;
    row["failure"] = {{"kind", "offline"}, {"message", "no mirrors reachable"}, {"path", nullptr}, {"reason", nullptr}};
    EXPECT_EQ(offline["instances"][i], row) << "local fields stay filled";
  }
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(GateListingTest, SchemaOneGatesAreJudgedAgainstTheirHashCache) {
  const auto publish_v1 = [&](const std::string& version) {
    test::run_publisher({"v1", "--src", (dir_ / "src").string(), "--out", (dir_ / "mirror").string(), "--product",
                         "client", "--version", version, "--title", "Old 2020-01-01"});
  };
  put_file(dir_ / "src" / "a.txt", "a\n");
  put_file(dir_ / "src" / "b.txt", "b\n");
  publish_v1("1");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  ListDriver d(exe_, dir_ / "xdg", nginx.bases());
  EXPECT_EQ(d.ok("list_instances"), (json{{"active", nullptr}, {"instances", json::array()}}));
  EXPECT_NE(nginx.access_log().find("HEAD /client/manifest.json"), std::string::npos)
      << "an empty registry still probes";
  // Each call runs a complete listing, with its own probe and fetch, so calls must be kept clear
  // of a stretch whose requests are counted. at(0) throws if the listing has no gate.
  const auto row = [&d] { return d.ok("list_instances")["instances"].at(0); };
  const auto status = [&d] { return d.ok("status", {{"product", "client"}}); };

  // A first install cut short leaves some files in place and no release.
  put_file(dir_ / "gate" / "a.txt", "a\n");
  std::string id = d.make_gate(dir_ / "gate", "Old");
  EXPECT_EQ(row()["state"], "install");
  EXPECT_EQ(row()["installed"], false);
  EXPECT_EQ(status()["state"], "install");

  ASSERT_EQ(d.sync(id), "complete");
  std::size_t mark = nginx.access_log().size();
  json synced = row();
  EXPECT_EQ(synced["state"], "uptodate");
  EXPECT_EQ(synced["installed"], true);
  EXPECT_EQ(synced["active"], true);
  // With a single mirror the three are one HEAD, the manifest and its signature.
  EXPECT_EQ(requests_since(nginx.access_log(), mark).size(), 3u) << "one probe and one fetch, nothing per gate";
  EXPECT_EQ(status()["repair"], false);

  // Damage under the current release is a repair, not a newer build.
  put_file(dir_ / "gate" / "b.txt", "broken\n");
  json broken = row();
  // The state is "update" for damage and for a newer release alike; only the repair mark tells
  // them apart.
  EXPECT_EQ(broken["state"], "update");
  EXPECT_EQ(broken["repair"], true) << "the row carries the status's repair mark";
  json damaged = status();
  EXPECT_EQ(damaged["state"], "update");
  EXPECT_EQ(damaged["repair"], true);

  // The damage is undone before release 2 goes out, so the repair mark must drop and the newer
  // release alone accounts for the "update".
  put_file(dir_ / "gate" / "b.txt", "b\n");
  put_file(dir_ / "src" / "a.txt", "a, release 2\n");
  publish_v1("2");
  EXPECT_EQ(row()["state"], "update");
  EXPECT_EQ(row()["repair"], false);
  EXPECT_EQ(row()["installed"], true);
  json newer = status();
  EXPECT_EQ(newer["state"], "update");
  EXPECT_EQ(newer["repair"], false);
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qx
