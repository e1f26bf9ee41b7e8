// The main road end to end through the headless driver: gates, sync of
// schema 1 and schema 2 to 4 releases from nginx mirrors, progress, pause,
// cancel and resume, the older-release refusal, product status and gate
// deletion.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "base/sha256.hpp"
#include "app/headless_process.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/signing.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::get_file;
using test::Driver;
using test::HeadlessProcess;
using test::is_final_phase;
using test::is_notification;
using test::is_phase;
using test::phases_of;
using test::ticks_of;
using test::create_gate;
using test::sums_match;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;
using test::with_report;
using test::holds;

// Passed to the publisher as the client's title and also compared with the title in the status
// reply. The expected phase and notification texts spell it out by hand, as in "Quill Client ·
// release 1.0", so a change here must be made in those strings too.
constexpr const char* kTitle = "Quill Client";

// Gives each test its own folder tree with an installed driver. Every driver made through driver()
// in one test uses the same dir_/xdg, so a gate registered by the first is known to the next. That
// is why tests that start a second driver don't call create_gate again.
class RoadTest : public ::testing::Test {
 protected:
  // The initialiser for exe_ already uses dir_, which works because members are built in the order
  // they are declared, not in the order of any initialiser list.
  RoadTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // The mirrors are given per driver, so a test can run one process against a slow, old or dead
  // mirror and then another against a different one, with the settings and gates kept in dir_/xdg.
  std::unique_ptr<Driver> driver(const std::vector<std::string>& mirrors) {
    return std::make_unique<Driver>(exe_, dir_ / "xdg", mirrors);
  }
  // A schema 1 release of `src` published into `mirror`.
  static void publish_v1(const fs::path& src, const fs::path& mirror, const std::string& version) {
    // The small segment size cuts even modest test files into several pieces: the 200'000-byte
    // file becomes 4 (three of 65'536 and one of 3'392). The slowdown, pause and resume tests
    // depend on having pieces to act between.
    test::run_publisher({"v1", "--src", src.string(), "--out", mirror.string(), "--product", "client", "--version",
                         version, "--title", kTitle, "--segment-size", "65536"});
  }

  // Must stay declared before exe_, whose initialiser installs the driver inside this folder.
  // Destruction runs in reverse, so exe_ goes first.
  test::GateDir dir_;
  fs::path exe_;
};

// One gate is synced twice with the same release: the first run must download, the second must
// find nothing to do. The lines each run printed are cut out with mark() and since().
TEST_F(RoadTest, SchemaOneInstallReportsEveryPhaseAndNotifies) {
  fs::path src = dir_ / "src";
  put_file(src / "a.bin", pattern_bytes(200'000, 1));
  put_file(src / "sub" / "b.txt", "hello gate");
  put_file(src / "c.dat", pattern_bytes(100'000, 2));
  publish_v1(src, dir_ / "mirror", "1.0");
  // nginx sends the first second's worth of a response at once, so the limit
  // must be well below a segment to slow every segment down.
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx", {.limit_rate = "30k", .tls_cert = {}, .tls_key = {}});
  fs::path gate = dir_ / "games" / "Main";

  auto d = driver(nginx.bases());
  // The rate limit holds per response, so the number of parallel transfers sets the total speed.
  // Fixing it at two keeps the download slow enough for progress ticks on any machine.
  ASSERT_EQ(d->call("set_settings", {{"workers", 2}})["ok"], nullptr);
  create_gate(*d, gate);
  // Taken before the start command, so that since(mark) can't miss an early "checking" phase.
  auto mark = d->mark();
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}, {"takeUpdates", false}})["ok"], nullptr);
  json last = d->until_final_phase();
  auto lines = d->since(mark);

  auto phases = phases_of(lines);
  // Exactly checking, downloading and complete. This is an ASSERT because the lines below index
  // into phases, and a shorter list would be read out of bounds.
  ASSERT_EQ(phases.size(), 3u) << json(phases);
  EXPECT_EQ(phases[0], with_report(json{{"extra", json::object()},
                                         {"message", "comparing local files against manifest 1.0 · signature ✓"},
                                         {"product", "client"},
                                         {"state", "checking"}}));
  // Only these two fields are compared, while the phases before and after it are compared whole.
  EXPECT_EQ(phases[1]["state"], "downloading");
  EXPECT_EQ(phases[1]["message"], "");
  EXPECT_EQ(phases[2], with_report(json{{"extra", json::object()}, {"message", "Quill Client · release 1.0"},
                                         {"product", "client"}, {"state", "complete"}},
                                    holds("1.0")));

  auto ticks = ticks_of(lines);
  ASSERT_GE(ticks.size(), 2u) << "the slow mirror leaves time for ticks";
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    // Pins the number of fields in a progress payload. Adding or dropping a field in the driver
    // means changing this number as well.
    EXPECT_EQ(ticks[i].size(), 19u);
    // The sum of the three source files: 200'000 + 10 ("hello gate") + 100'000. Each tick must
    // carry the full total, not one that grows as files are reached.
    EXPECT_EQ(ticks[i]["total_bytes"], 300'010);
    if (i > 0) {
      // Two ticks may show the same count when nothing arrived between them, but the count must
      // not fall. The check after the loop then demands real growth, which a counter stuck at one
      // value would fail.
      EXPECT_GE(ticks[i]["done_bytes"], ticks[i - 1]["done_bytes"]);
    }
  }
  EXPECT_GT(ticks.back()["done_bytes"], ticks.front()["done_bytes"]);
  // A schema 1 install names the number of verified files in its notification. The schema 2
  // install further down expects the shorter "is ready" text.
  json note = d->until(is_notification);
  EXPECT_EQ(note, (json{{"platform", "notification"}, {"title", "QUILLARC"},
                        {"body", "Quill Client is ready · all 3 files verified"}}));
  // No tick after the final phase: the ticker is joined before it.
  ASSERT_TRUE(d->call("app_version").contains("ok"));
  // The app_version call above forces one more reply through the driver's output, so a tick
  // written between the final phase and that reply is among the lines scanned here.
  bool after_final = false;
  for (const auto& line : d->since(mark)) {
    if (after_final) {
      EXPECT_NE(line.value("event", ""), "qx://progress") << line;
    }
    // Set after the check, so the final phase line is not itself tested and only the lines behind
    // it are. The line is recognised by comparing the whole JSON value with the one
    // until_final_phase returned.
    after_final = after_final || line == last;
  }
  EXPECT_TRUE(sums_match(src, gate, dir_ / "sums"));
  // Compared whole, so the file may hold this one product and nothing else. The recorded version
  // is what a later sync compares a mirror's offer with; the older-release test plants such a file
  // by hand.
  EXPECT_EQ(json::parse(get_file(gate / ".quillarc" / "state.json")), (json{{"last_versions", {{"client", "1.0"}}}}));

  // Nothing left to do: "uptodate", no ticks, no notification.
  mark = d->mark();
  // takeUpdates is left out here and the command is still accepted, so the argument is optional.
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(d->until_final_phase()["payload"]["message"], "Quill Client · release 1.0");
  phases = phases_of(d->since(mark));
  // Checking goes straight to "uptodate", with no downloading phase between them.
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[1]["state"], "uptodate");
  for (const auto& line : d->since(mark)) EXPECT_NE(line.value("platform", ""), "notification");

  json status = d->call("status", {{"product", "client"}})["ok"];
  EXPECT_EQ(status["state"], "uptodate");
  // plan_bytes is what a sync would still have to fetch, while bytes below is the size of the
  // whole release. After an install they differ as 0 and 300'010.
  EXPECT_EQ(status["plan_bytes"], 0);
  EXPECT_EQ(status["files"], 3);
  EXPECT_EQ(status["bytes"], 300'010);
  EXPECT_EQ(status["dir"], gate.string());
  EXPECT_EQ(status["title"], kTitle);
  EXPECT_EQ(status["version"], "1.0");
  EXPECT_EQ(status["mirrors"].size(), 1u);
  EXPECT_EQ(d->finish(), 0);
}

// Runs one download through refusal, pause and cancel on a slow mirror, then finishes it with a
// new driver process on a fast one. The second half shows that the staged work outlives the
// process that made it.
TEST_F(RoadTest, BusyRefusalPauseCancelAndResume) {
  fs::path src = dir_ / "src";
  put_file(src / "big.bin", pattern_bytes(1'500'000, 3));
  publish_v1(src, dir_ / "mirror", "1.0");
  fs::path gate = dir_ / "gate";
  {
    NginxServer slow({dir_ / "mirror"}, dir_ / "nginx-slow", {.limit_rate = "60k", .tls_cert = {}, .tls_key = {}});
    auto d = driver(slow.bases());
    // With a single worker at most one piece is in flight, so after a pause the byte counter
    // settles as soon as that piece ends.
    ASSERT_EQ(d->call("set_settings", {{"workers", 1}})["ok"], nullptr);
    create_gate(*d, gate);
    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    // Waits until the first job is past its check, so the second start_sync surely meets a running
    // job.
    d->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "downloading"; });
    EXPECT_EQ(d->call("start_sync", {{"product", "client"}})["err"], "a client download is already running");
    // Pause once a few pieces stand finished in the staging file's ledger.
    d->until([](const json& l) {
      // With one worker fetching pieces of 65'536 bytes, 140'000 is past two whole pieces
      // (131'072). The resume check below needs finished pieces to find, since it expects a plan
      // smaller than the full file.
      return l.value("event", "") == "qx://progress" && l["payload"]["done_bytes"] >= 140'000;
    });

    ASSERT_EQ(d->call("set_paused", {{"product", "client"}, {"paused", true}})["ok"], nullptr);
    // Let the piece in flight end, then watch the counter stand still.
    for (int i = 0; i < 4; ++i) d->until([](const json& l) { return l.value("event", "") == "qx://progress"; });
    // Ticks keep coming while the job is paused, so a pause shows as paused being true and the
    // same done_bytes in each of four ticks, not as silence.
    std::vector<std::uint64_t> held;
    for (int i = 0; i < 4; ++i) {
      json tick = d->until([](const json& l) { return l.value("event", "") == "qx://progress"; });
      EXPECT_EQ(tick["payload"]["paused"], true);
      held.push_back(tick["payload"]["done_bytes"]);
    }
    // Putting the four values in a set leaves one element only if all are equal.
    EXPECT_EQ(std::set<std::uint64_t>(held.begin(), held.end()).size(), 1u) << json(held);
    // Rules out the other reason for a still counter: a download that had already finished before
    // the pause took hold.
    EXPECT_LT(held[0], 1'500'000u);

    // The job is still paused here. Cancelling must end it without a resume first, or the wait for
    // the final phase would not return.
    ASSERT_EQ(d->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
    json last = d->until_final_phase();
    // Cancelled in a first install: the gate holds nothing, the work stays.
    EXPECT_EQ(last["payload"], with_report(json{{"extra", json::object()}, {"message", "cancelled"},
                                                {"product", "client"}, {"state", "error"}},
                                           {{"failure", test::failure("cancelled", "cancelled")},
                                            {"offered", "1.0"},
                                            {"verdict", "install"}}));
    EXPECT_EQ(d->finish(), 0);
  }
  // No version is recorded for a cancelled install. A record here would make the gate look as if
  // it had received the release.
  EXPECT_FALSE(fs::exists(gate / ".quillarc" / "state.json"));

  NginxServer fast({dir_ / "mirror"}, dir_ / "nginx-fast");
  // No create_gate here: the new process finds the gate through the registry in the shared xdg
  // folder.
  auto d = driver(fast.bases());
  json status = d->call("status", {{"product", "client"}})["ok"];
  EXPECT_EQ(status["state"], "install");
  // The plan must lie strictly between nothing and everything: above 0 because the install is
  // unfinished, below 1'500'000 because the new process found the earlier pieces on disk.
  EXPECT_GT(status["plan_bytes"], 0);
  EXPECT_LT(status["plan_bytes"], 1'500'000) << "the staged pieces are not fetched again";
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(d->until_final_phase()["payload"]["state"], "complete");
  // Compares the finished file with the source, so pieces staged before the cancel and pieces
  // fetched after it must fit together without a gap or a stale part.
  EXPECT_TRUE(sums_match(src, gate, dir_ / "sums"));
  EXPECT_EQ(d->finish(), 0);
}

// The job can be cancelled while it is still hashing the gate: many large
// (sparse) files stand at the release's paths, so the scan takes a while.
TEST_F(RoadTest, CancelDuringTheScanEndsTheJob) {
  fs::path src = dir_ / "src";
  fs::path gate = dir_ / "gate";
  // Gives the scan 48 files of 1 GiB each, 48 GiB in all. resize_file extends an empty file with a
  // hole, so on a file system with sparse files they take almost no disk space, yet reading them
  // costs time.
  for (int i = 0; i < 48; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    put_file(src / name, pattern_bytes(1000, i));
    put_file(gate / name, "");
    fs::resize_file(gate / name, std::uint64_t{1} << 30);
  }
  publish_v1(src, dir_ / "mirror", "1.0");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  create_gate(*d, gate);
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  // The cancel is sent only once the scan has been announced. Sent earlier, it might reach the
  // driver before there was a job to cancel.
  d->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "checking"; });
  ASSERT_EQ(d->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
  json last = d->until_final_phase();
  EXPECT_EQ(last["payload"], with_report(json{{"extra", json::object()}, {"message", "cancelled"},
                                              {"product", "client"}, {"state", "error"}},
                                         {{"failure", test::failure("cancelled", "cancelled")},
                                          {"offered", "1.0"},
                                          {"verdict", "install"}}));
  EXPECT_EQ(d->finish(), 0);
  EXPECT_FALSE(fs::exists(gate / ".quillarc" / "state.json"));
  // The file still has its planted length, not the release's 1'000 bytes, so the cancelled job
  // neither replaced nor truncated it.
  EXPECT_EQ(fs::file_size(gate / "f0.bin"), std::uint64_t{1} << 30);
}

// The gate is made to remember release 2.0. It is first offered 1.9 alone, which must be refused
// without touching the gate, and then both releases, with the older mirror listed first.
TEST_F(RoadTest, OlderReleaseIsRefusedUnlessAnotherMirrorServesTheCurrentOne) {
  fs::path src = dir_ / "src";
  put_file(src / "a.txt", "release");
  publish_v1(src, dir_ / "old", "1.9");
  publish_v1(src, dir_ / "new", "2.0");
  NginxServer nginx({dir_ / "old", dir_ / "new"}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  // The extra ragexe entry belongs to a product this test never syncs. It shows that updating the
  // client's version leaves the other entries in place.
  const std::string seen = R"({"last_versions":{"client":"2.0","ragexe":"7"}})";
  {
    auto d = driver({nginx.base(0)});
    create_gate(*d, gate);
    // Written after create_gate and before the sync, so the job finds 2.0 as the last seen version
    // in a gate that holds no client files.
    put_file(gate / ".quillarc" / "state.json", seen);
    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    json last = d->until_final_phase();
    EXPECT_EQ(last["payload"]["state"], "error");
    EXPECT_EQ(last["payload"]["message"], "mirror offered 1.9 which is OLDER than the last seen release; refusing");
    EXPECT_EQ(d->finish(), 0);
    // Compared as raw text, not as parsed JSON: a refusal must not even rewrite the file with the
    // same content.
    EXPECT_EQ(get_file(gate / ".quillarc" / "state.json"), seen);
    EXPECT_FALSE(fs::exists(gate / "a.txt"));
  }
  // The mirror with 1.9 comes first, so the job has to go on to the second one instead of stopping
  // at the first offer. Release 2.0 equals the recorded version and is accepted, as only an older
  // one is refused.
  auto d = driver({nginx.base(0), nginx.base(1)});
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  json last = d->until_final_phase();
  EXPECT_EQ(last["payload"]["message"], "Quill Client · release 2.0") << last;
  EXPECT_EQ(json::parse(get_file(gate / ".quillarc" / "state.json")),
            (json{{"last_versions", {{"client", "2.0"}, {"ragexe", "7"}}}}));
  EXPECT_EQ(d->finish(), 0);
}

// Publishes the client as schema 2: release 1 is the pack alone, release 2
// adds a data patch that changes "data/a.txt".
void publish_v2(const fs::path& root, const fs::path& mirror, bool with_patch) {
  // The pack stays at base version "1" in both releases. Release 2 reaches version "2" only
  // through the patch added below, so a gate that has the pack should need just the patch.
  json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 93}};
  if (with_patch) {
    pack["patches"] = json::array({{{"to", "2"}, {"file", "data-2.zip"}, {"src", "patch2"}, {"method", 0}}});
  }
  // The product version follows with_patch, so release 2 carries the same number as the patch's
  // "to" field.
  json recipe = {{"products", json::array({{{"product", "client"}, {"schema", 2}, {"version", with_patch ? "2" : "1"},
                                            {"title", kTitle}, {"segment_size", 65536},
                                            {"artifacts", json::array({pack})},
                                            {"loose", json::array({{{"path", "readme.txt"}, {"file", "readme.txt"}}})}}})}};
  // The recipe lies beside the folders it names, so "pack", "patch2" and "readme.txt" are the
  // entries the caller put under root.
  put_file(root / "recipe.json", recipe.dump(2));
  test::run_publisher({"recipe", (root / "recipe.json").string(), "--out", mirror.string()});
}

// Takes one gate through four syncs: a plain install, an update that keeps the player's edit, a
// run with nothing to do, and a run that replaces the edit and saves it as ".bak".
TEST_F(RoadTest, SchemaTwoKeepsEditedFilesThenTakesTheirUpdates) {
  fs::path root = dir_ / "src";
  put_file(root / "pack" / "data" / "a.txt", "a version 1\n");
  put_file(root / "pack" / "data" / "b.txt", "b version 1\n");
  put_file(root / "patch2" / "data" / "a.txt", "a version 2\n");
  put_file(root / "readme.txt", "read me\n");
  fs::path mirror = dir_ / "mirror";
  publish_v2(root, mirror, false);
  NginxServer nginx({mirror}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases());
  create_gate(*d, gate);

  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  json first = d->until_final_phase()["payload"];
  // For schema 2 the extra object carries a conflicts list even when it is empty, unlike the empty
  // object that schema 1 reports.
  EXPECT_EQ(first, with_report(json{{"extra", {{"conflicts", json::array()}}}, {"message", "Quill Client · release 1"},
                                     {"product", "client"}, {"state", "complete"}},
                                holds("1")));
  EXPECT_EQ(get_file(gate / "data" / "a.txt"), "a version 1\n");
  EXPECT_EQ(d->until(is_notification), (json{{"platform", "notification"}, {"title", "QUILLARC"}, {"body", "Quill Client is ready"}}));

  put_file(gate / "data" / "a.txt", "the player's edit\n");
  // Publishes into the folder nginx is already serving, so the same server and the same driver
  // process now see release 2.
  publish_v2(root, mirror, true);
  json status = d->call("status", {{"product", "client"}})["ok"];
  EXPECT_EQ(status["state"], "update");
  // Still three files, a.txt, b.txt and readme.txt: the patch changes a listed file and adds none.
  EXPECT_EQ(status["files"], 3);

  ASSERT_EQ(d->start("start_sync", {{"product", "client"}, {"takeUpdates", false}})["ok"], nullptr);
  json kept = d->until_final_phase()["payload"];
  // The sync counts as complete and the gate is on release 2 even though the edited file was not
  // updated. The file is named in conflicts, and the message gives only the count.
  EXPECT_EQ(kept, with_report(json{{"extra", {{"conflicts", {"data/a.txt"}}}},
                                    {"message", "Quill Client · release 2 · 1 customized file(s) kept"},
                                    {"product", "client"},
                                    {"state", "complete"}},
                               holds("2")));
  EXPECT_EQ(get_file(gate / "data" / "a.txt"), "the player's edit\n");

  // Nothing to do without takeUpdates.
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  // The edit still differs from release 2 here, but a file that was already kept is not taken as
  // outstanding work.
  EXPECT_EQ(d->until_final_phase()["payload"]["state"], "uptodate");

  auto mark = d->mark();
  // The release is the same as in the run before. takeUpdates alone turns "uptodate" into a job,
  // because there is a kept file to replace.
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}, {"takeUpdates", true}})["ok"], nullptr);
  json taken = d->until_final_phase()["payload"];
  EXPECT_EQ(taken["message"], "Quill Client · took 1 update(s) · your versions saved as .bak") << taken;
  auto phases = phases_of(d->since(mark));
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[1]["message"], "taking the updates you kept");
  EXPECT_EQ(get_file(gate / "data" / "a.txt"), "a version 2\n");
  // The replaced text must be the player's own, saved before the new version went in. Saving
  // afterwards would leave two copies of version 2 and lose the edit.
  EXPECT_EQ(get_file(gate / "data" / "a.txt.bak"), "the player's edit\n");
  EXPECT_EQ(d->until(is_notification), (json{{"platform", "notification"}, {"title", "QUILLARC"}, {"body", "Quill Client · updates taken"}}));
  EXPECT_EQ(json::parse(get_file(gate / ".quillarc" / "state.json")), (json{{"last_versions", {{"client", "2"}}}}));
  EXPECT_EQ(d->finish(), 0);
}

// Every file a pack puts in place is checked against the digest the release
// lists for it: an archive that lacks a listed file, or holds other bytes
// under its name, fails the sync naming the path; the pack is not recorded
// applied and none of its files is put in place.
TEST_F(RoadTest, APackThatDoesNotHoldWhatTheReleaseListsFailsTheSync) {
  // The edit function receives the pack's file list from the published manifest and changes it in
  // place. The archive itself stays as it was published, so only the list and the content
  // disagree.
  struct Case {
    std::string name;
    std::function<void(json& files)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lacking",
       [](json& files) { files.push_back({{"path", "data/c.txt"}, {"sha256", sha256_hex("c\n")}}); },
       "integrity: data/c.txt: missing from the archive"},
      {"differing",
       [](json& files) {
         for (json& file : files) {
           if (file["path"] == "data/b.txt") file["sha256"] = sha256_hex("not b\n");
         }
       },
       "integrity: data/b.txt: sha256 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own source, mirror, gate and xdg folder. The Driver is therefore built
    // directly, since driver() would reuse the fixture's xdg and carry over the first case's gate.
    const fs::path root = dir_ / c.name;
    put_file(root / "src" / "pack" / "data" / "a.txt", "a version 1\n");
    put_file(root / "src" / "pack" / "data" / "b.txt", "b version 1\n");
    put_file(root / "src" / "readme.txt", "read me\n");
    const fs::path mirror = root / "mirror";
    publish_v2(root / "src", mirror, false);
    const fs::path manifest_file = mirror / "client" / "manifest.json";
    json manifest = json::parse(get_file(manifest_file));
    c.edit(manifest["artifacts"][0]["files"]);
    put_file(manifest_file, manifest.dump(2));
    // The edited manifest is signed again. With the old signature the sync would fail on the
    // signature and never reach the digest check this test is about.
    test::run_publisher({"sign", manifest_file.string(), "--key", "main"});

    NginxServer nginx({mirror}, root / "nginx");
    auto d = std::make_unique<Driver>(exe_, root / "xdg", nginx.bases());
    const fs::path gate = root / "gate";
    create_gate(*d, gate);
    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    const json last = d->until_final_phase()["payload"];
    EXPECT_EQ(last["state"], "error") << last;
    EXPECT_EQ(last["message"], c.message) << last;
    // The record exists after the failure but says the pack is not applied, so a later sync can
    // tell that the work is still open.
    const json installed = json::parse(get_file(gate / ".quillarc" / "installed.json"));
    EXPECT_EQ(installed["artifacts"]["data.zip"]["applied"], false) << installed;
    EXPECT_FALSE(fs::exists(gate / ".quillarc" / "manifest.json"));
    // Nothing of the pack is put in place, not even the files that passed.
    EXPECT_FALSE(fs::exists(gate / "data" / "a.txt"));
    // In the "lacking" case a.txt and b.txt both match their digests and only c.txt is absent.
    // They must still be missing here, so the whole pack has to be checked before the first file
    // is put in place.
    EXPECT_FALSE(fs::exists(gate / "data" / "b.txt"));
    EXPECT_FALSE(fs::exists(gate / "data" / "a.txt.qxtmp"));
    EXPECT_FALSE(fs::exists(gate / "data" / "b.txt.qxtmp"));
    EXPECT_EQ(d->finish(), 0);
  }
}

// A client (schema 2) and a Ragexe (schema 3, no channel) in one gate, the
// Ragexe's pack extracted under a subfolder: each product keeps its own
// manifest copy (a root copy an older program let the Ragexe write is moved
// to its folder at its next run), the gate list shows the client's build,
// and deleting the gate's files removes both products' files, the Ragexe's
// under its subfolder, and not the player's same-named files at the root.
// A Ragexe release that moves its pack to a new base version extracts the
// pack again: a file the player edited there is kept and reported, as for a
// patch, or with takeUpdates saved as ".bak" and replaced; the files the
// player left alone are updated.
TEST_F(RoadTest, AnEditedPackFileOutlivesANewBaseVersion) {
  const fs::path root = dir_ / "src";
  const fs::path mirror = dir_ / "mirror";
  // Starts each release from an empty source folder. The version number seeds the bytes of
  // Ragexe.exe and appears in the cfg text, so both files differ in each release. The pack's own
  // version moves too, which makes this a new base and not a patch.
  const auto publish = [&](const std::string& version) {
    fs::remove_all(root);
    put_file(root / "ragexe" / "Ragexe.exe", pattern_bytes(50'000, std::stoi(version)));
    put_file(root / "ragexe" / "data" / "ragexe.cfg", "settings of release " + version + "\n");
    const json pack = {{"name", "ragexe.zip"}, {"role", "pack"}, {"version", version}, {"src", "ragexe"},
                       {"method", 93}};
    const json recipe = {{"products", json::array({{{"product", "ragexe"}, {"schema", 3}, {"version", version},
                                                    {"title", "Ragexe"}, {"segment_size", 65536},
                                                    {"artifacts", json::array({pack})}}})}};
    put_file(root / "recipe.json", recipe.dump(2));
    test::run_publisher({"recipe", (root / "recipe.json").string(), "--out", mirror.string()});
  };
  publish("1");
  NginxServer nginx({mirror}, dir_ / "nginx");
  const fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases());
  create_gate(*d, gate);
  const auto sync = [&](bool take_updates) {
    // An ASSERT can't be used in a lambda that returns a value, so this is an EXPECT. "error" is
    // among the awaited states so that a failed sync ends the wait and shows up in the caller's
    // comparison.
    EXPECT_EQ(d->start("start_sync", {{"product", "ragexe"}, {"takeUpdates", take_updates}})["ok"], nullptr);
    return d->until([&](const json& line) {
      return test::is_phase(line, "ragexe") &&
             (line["payload"]["state"] == "complete" || line["payload"]["state"] == "uptodate" ||
              line["payload"]["state"] == "error");
    })["payload"];
  };
  ASSERT_EQ(sync(false)["state"], "complete");
  const std::string edit = "the player's settings\n";
  put_file(gate / "data" / "ragexe.cfg", edit);

  publish("2");
  EXPECT_EQ(sync(false), with_report(json{{"extra", {{"conflicts", {"data/ragexe.cfg"}}}},
                                          {"message", "Ragexe · release 2 · 1 customized file(s) kept"},
                                          {"product", "ragexe"},
                                          {"state", "complete"}},
                                     holds("2")));
  EXPECT_EQ(get_file(gate / "data" / "ragexe.cfg"), edit);
  EXPECT_EQ(get_file(gate / "Ragexe.exe"), pattern_bytes(50'000, 2));
  // Without takeUpdates the edited file stays where it is, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(gate / "data" / "ragexe.cfg.bak"));

  publish("3");
  // The conflicts list is empty because the edit was replaced, not kept. The message is the plain
  // release text, as this run also moves the gate to a new release.
  EXPECT_EQ(sync(true), with_report(json{{"extra", {{"conflicts", json::array()}}},
                                         {"message", "Ragexe · release 3"},
                                         {"product", "ragexe"},
                                         {"state", "complete"}},
                                    holds("3")));
  EXPECT_EQ(get_file(gate / "data" / "ragexe.cfg"), "settings of release 3\n");
  // The edit was made on release 1 and kept through release 2. Finding it here shows that keeping
  // a file doesn't turn it into the new original: it still counts as edited one release later.
  EXPECT_EQ(get_file(gate / "data" / "ragexe.cfg.bak"), edit);
  EXPECT_EQ(get_file(gate / "Ragexe.exe"), pattern_bytes(50'000, 3));
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(RoadTest, EachProductKeepsItsManifestCopyAndDeletionRemovesEveryProductsFiles) {
  const fs::path root = dir_ / "src";
  put_file(root / "client" / "data" / "a.txt", "client data\n");
  put_file(root / "client" / "Client.exe", pattern_bytes(70'000, 1));
  put_file(root / "client-readme.txt", "read me\n");
  put_file(root / "ragexe" / "Ragexe.exe", pattern_bytes(50'000, 2));
  put_file(root / "ragexe" / "notes.txt", "the ragexe's notes\n");
  // extract_to is the only way the two packs differ in layout: "." puts the client's files at the
  // gate's root, "bin" puts the Ragexe's in a subfolder.
  const auto pack = [](const char* name, const char* src, const char* extract_to) {
    return json{{"name", name}, {"role", "pack"}, {"version", "1"}, {"src", src}, {"method", 93},
                {"extract_to", extract_to}};
  };
  const json recipe = {
      {"products",
       json::array({{{"product", "client"}, {"schema", 2}, {"version", "1"}, {"title", "Quill Client 2026-03-14"},
                     {"segment_size", 65536}, {"artifacts", json::array({pack("client.zip", "client", ".")})},
                     {"loose", json::array({{{"path", "readme.txt"}, {"file", "client-readme.txt"}}})}},
                    {{"product", "ragexe"}, {"schema", 3}, {"version", "1"}, {"title", "Ragexe 2025-01-02"},
                     {"segment_size", 65536}, {"artifacts", json::array({pack("ragexe.zip", "ragexe", "bin")})}}})}};
  put_file(root / "recipe.json", recipe.dump(2));
  const fs::path mirror = dir_ / "mirror";
  test::run_publisher({"recipe", (root / "recipe.json").string(), "--out", mirror.string()});
  NginxServer nginx({mirror}, dir_ / "nginx");
  const fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases());
  const std::string id = create_gate(*d, gate);
  // The player's own files, named like the Ragexe's.
  put_file(gate / "Ragexe.exe", "the player's launcher\n");
  put_file(gate / "notes.txt", "the player's notes\n");
  const auto sync = [&](const char* product) {
    EXPECT_EQ(d->start("start_sync", {{"product", product}})["ok"], nullptr);
    return d->until([&](const json& line) {
      return test::is_phase(line, product) &&
             (line["payload"]["state"] == "complete" || line["payload"]["state"] == "uptodate" ||
              line["payload"]["state"] == "error");
    })["payload"];
  };
  // Index 0 is the one gate this test creates. The value follows the date in the title of the
  // manifest copy at the root of the state folder, which the checks below use to tell whose copy
  // lies there.
  const auto client_build = [&] { return d->call("list_instances")["ok"]["instances"][0]["client_build"]; };
  const fs::path client_copy = gate / ".quillarc" / "manifest.json";
  const fs::path ragexe_copy = gate / ".quillarc" / "ragexe" / "manifest.json";
  // Read from the mirror so the local copies can be compared byte for byte. A copy that was parsed
  // and written out again could differ in layout.
  const std::string client_bytes = get_file(mirror / "client" / "manifest.json");
  const std::string ragexe_bytes = get_file(mirror / "ragexe" / "manifest.json");

  ASSERT_EQ(sync("client")["state"], "complete");
  ASSERT_EQ(sync("ragexe")["state"], "complete");
  EXPECT_EQ(get_file(client_copy), client_bytes);
  EXPECT_EQ(get_file(ragexe_copy), ragexe_bytes);
  EXPECT_EQ(client_build(), "2026-03-14");
  EXPECT_EQ(get_file(gate / "bin" / "notes.txt"), "the ragexe's notes\n");

  // What an older program left: the Ragexe's copy over the client's.
  fs::remove(ragexe_copy);
  put_file(client_copy, ragexe_bytes);
  // The gate list reads the root copy whichever product it describes, so it now shows the Ragexe's
  // date. This proves the planted state took effect before the repair is tested.
  EXPECT_EQ(client_build(), "2025-01-02");
  // The move happens even though the sync finds nothing to install, so a gate needs no new release
  // to get its copies sorted out.
  ASSERT_EQ(sync("ragexe")["state"], "uptodate");
  EXPECT_EQ(get_file(ragexe_copy), ragexe_bytes);
  EXPECT_FALSE(fs::exists(client_copy));
  ASSERT_EQ(sync("client")["state"], "uptodate");
  // The Ragexe's run left no copy at the root, and the client's own "uptodate" run writes it back.
  EXPECT_EQ(get_file(client_copy), client_bytes);
  EXPECT_EQ(client_build(), "2026-03-14");

  json answer = d->call("delete_instance_files", {{"id", id}});
  // The five installed files and the five the state folder held.
  EXPECT_EQ(answer["ok"]["deleted_files"], 10) << answer;
  // "bin" is listed as well as its files: a folder left empty by the deletion goes too.
  for (const char* gone : {"data/a.txt", "Client.exe", "readme.txt", "bin/Ragexe.exe", "bin/notes.txt", "bin",
                           ".quillarc"}) {
    EXPECT_FALSE(fs::exists(gate / gone)) << gone;
  }
  EXPECT_EQ(get_file(gate / "Ragexe.exe"), "the player's launcher\n");
  EXPECT_EQ(get_file(gate / "notes.txt"), "the player's notes\n");
  EXPECT_EQ(d->finish(), 0);
}

// Checks the status reply in two situations, with a mirror but no gate and with a gate-less driver
// whose mirrors are all down, and the refusals start_sync gives before any job begins.
TEST_F(RoadTest, StatusShapesWithoutGateAndWithoutMirrors) {
  fs::path src = dir_ / "src";
  put_file(src / "a.txt", "12345");
  publish_v1(src, dir_ / "mirror", "3");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  {
    auto d = driver(nginx.bases());
    json reply = d->call("status", {{"product", "client"}})["ok"];
    EXPECT_EQ(reply["dir"], nullptr);
    EXPECT_EQ(reply["state"], "install");
    // Without a gate there is no folder to compare the release with, so the field is left out and
    // not sent as 0, which would read as nothing to do.
    EXPECT_FALSE(reply.contains("plan_bytes"));
    EXPECT_EQ(reply.size(), 11u) << reply;
    EXPECT_EQ(reply["verdict"], "install");
    EXPECT_EQ(reply["offered"], "3");
    EXPECT_EQ(reply["files"], 1);
    EXPECT_EQ(reply["bytes"], 5);
    EXPECT_EQ(d->start("start_sync", {{"product", "client"}})["err"],
              "create a gate first, a gate is the folder this installs into");
    EXPECT_EQ(d->start("start_sync", {{"product", "ragexe"}})["err"], "choose a folder for the Ragexe first");
    // The key is refused for its form, with a message of its own, before the question of a folder
    // comes up.
    EXPECT_EQ(d->start("start_sync", {{"product", "../x"}})["err"], "invalid product key: ../x");
    EXPECT_EQ(d->finish(), 0);
  }
  // Nothing is expected to listen on this port, so connections are refused at once. Two base
  // addresses on it make two separate mirror entries.
  std::string down = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto d = driver({down, down + "/b"});
  json reply = d->call("status", {{"product", "client"}});
  // Unreachable mirrors are a state the command reports, not a failed command: the answer comes
  // under "ok", with the failure inside.
  ASSERT_TRUE(reply.contains("ok")) << reply;
  EXPECT_EQ(reply["ok"].size(), 6u);
  EXPECT_EQ(reply["ok"]["verdict"], "offline");
  EXPECT_EQ(reply["ok"]["failure"], test::failure("offline", "no mirrors reachable"));
  EXPECT_EQ(reply["ok"]["state"], "offline");
  ASSERT_EQ(reply["ok"]["mirrors"].size(), 2u);
  EXPECT_EQ(reply["ok"]["mirrors"][0]["up"], false);
  // The largest 64-bit unsigned value stands in for a latency when the mirror is down. It must
  // stay an unsigned literal, as it doesn't fit a signed 64-bit integer.
  EXPECT_EQ(reply["ok"]["mirrors"][0]["latency_ms"], 18446744073709551615ull);
  EXPECT_EQ(d->finish(), 0);
}

// A folder no file can be made in: a read-only one for an ordinary user;
// for root, who writes past permissions, the kernel's /sys.
fs::path unwritable_folder(const fs::path& scratch) {
  if (::geteuid() == 0) return "/sys";
  fs::create_directories(scratch);
  // permissions() replaces the whole mode by default, so this takes the write bit away and leaves
  // the owner only reading and entering the folder.
  fs::permissions(scratch, fs::perms::owner_read | fs::perms::owner_exec);
  return scratch;
}

// Offers the driver a series of folders that must be refused, then a copied gate that must be
// accepted, and reads the registry and the log once the driver has ended.
TEST_F(RoadTest, FoldersThatCannotBecomeANewGateAreRefusedAndLogged) {
  fs::path gate = dir_ / "gate";
  auto d = driver({"http://127.0.0.1:9"});
  const std::string id = create_gate(*d, gate);
  // Another path to the same gate. The cases with "link" and "link/." are refused as the gate
  // itself, so folders have to be compared by what they lead to and not by their spelling.
  fs::create_directory_symlink(gate, dir_ / "link");
  fs::create_directories(dir_ / "copy" / ".quillarc");
  fs::copy_file(gate / ".quillarc" / "instance.json", dir_ / "copy" / ".quillarc" / "instance.json");

  const std::string already = "that folder is already the gate \"Main\"";
  struct Case {
    fs::path folder;
    const char* cmd;
    std::string refusal;  // the whole text, or its start ending in ": "
  } cases[] = {
      {gate, "create_instance", already},
      {gate, "adopt_folder", already},
      {dir_ / "link", "create_instance", already},
      {dir_ / "link" / ".", "adopt_folder", already},
      {dir_ / "missing", "create_instance", "that folder does not exist: " + (dir_ / "missing").string()},
      {unwritable_folder(dir_ / "locked"), "create_instance", "can't write to "},
  };
  for (const Case& c : cases) {
    // __pick sets the folder that the next create or adopt command receives, in place of a folder
    // dialog.
    ASSERT_EQ(d->call("__pick", {{"path", c.folder.string()}})["ok"], nullptr);
    json answer = d->call(c.cmd, {{"name", "Other"}});
    ASSERT_TRUE(answer.contains("err")) << c.cmd << " " << c.folder << ": " << answer;
    // Only the start is compared, because the "can't write to " text goes on with a folder that
    // depends on the user running the test.
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.refusal)) << c.folder << ": " << answer;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing")) << "a refused folder is not made";

  // A copied gate is registered under an id of its own, and that id is the answer.
  ASSERT_EQ(d->call("__pick", {{"path", (dir_ / "copy").string()}})["ok"], nullptr);
  json adopted = d->call("adopt_folder");
  ASSERT_TRUE(adopted.contains("ok")) << adopted;
  EXPECT_NE(adopted["ok"]["id"], id);
  EXPECT_EQ(d->finish(), 0);

  json registry = json::parse(get_file(dir_ / "xdg" / "Quillarc" / "instances.json"));
  // The original gate and the adopted copy are the only entries, so none of the six refused
  // attempts left one behind. The adopted gate also becomes the active one.
  ASSERT_EQ(registry["instances"].size(), 2u) << registry;
  EXPECT_EQ(registry["instances"][0]["id"], id);
  EXPECT_EQ(registry["instances"][1]["id"], adopted["ok"]["id"]);
  EXPECT_EQ(registry["active"], adopted["ok"]["id"]);

  const std::string log = get_file(exe_.parent_path() / "quillarc.log");
  EXPECT_EQ(log.find("added"), std::string::npos) << log;
  // The log names the folder as it was picked, here the link and not the gate it points to.
  EXPECT_NE(log.find("gate: refused " + (dir_ / "link").string() + ": " + already), std::string::npos) << log;
  EXPECT_NE(log.find("gate: refused " + (dir_ / "missing").string() + ": that folder does not exist"),
            std::string::npos)
      << log;
}

// Covers the gate commands' answers for blank, missing and unknown input, then deletes a gate
// whose records also name files outside it.
TEST_F(RoadTest, GateCommandsAndDeletionThroughTheDriver) {
  fs::path outside = dir_ / "outside";
  put_file(outside / "keep.txt", "outside");
  fs::path gate = dir_ / "gate";
  auto d = driver({"http://127.0.0.1:9"});
  std::string id = create_gate(*d, gate);
  ASSERT_EQ(id.size(), 8u);

  // A second gate named after its folder; cancelled dialogs change nothing.
  fs::create_directories(dir_ / "Second");
  ASSERT_EQ(d->call("__pick", {{"path", (dir_ / "Second").string()}})["ok"], nullptr);
  // A name made only of spaces counts as no name, and the folder's own name is used.
  EXPECT_EQ(d->call("create_instance", {{"name", "   "}})["ok"]["name"], "Second");
  EXPECT_EQ(d->call("create_instance", {{"name", nullptr}})["ok"], nullptr);
  ASSERT_EQ(d->call("__pick", {{"path", (dir_ / "plain").string()}})["ok"], nullptr);
  fs::create_directories(dir_ / "plain" / ".quillarc");
  // A state folder that holds only a cache file is not enough for adoption. The copied gate in the
  // test above is accepted with nothing but its instance.json.
  put_file(dir_ / "plain" / ".quillarc" / "cache.json", "{}");
  EXPECT_EQ(d->call("adopt_folder")["err"], "That folder isn't a QUILLARC client (no .quillarc state found).");
  EXPECT_EQ(d->call("set_active_instance", {{"id", "nope"}})["err"], "no such gate");
  // Removing an unknown gate succeeds and does nothing, while activating it or deleting its files
  // is an error.
  EXPECT_EQ(d->call("remove_instance", {{"id", "nope"}})["ok"], nullptr);
  EXPECT_EQ(d->call("delete_instance_files", {{"id", "nope"}})["err"], "no such gate");
  // Makes the first gate active again, so the deletion below removes the active gate and the
  // registry has to choose another.
  EXPECT_EQ(d->call("set_active_instance", {{"id", id}})["ok"], nullptr);

  put_file(gate / "data" / "installed.bin", "x");
  put_file(gate / "data" / "player.cfg", "mine");
  put_file(gate / "solo" / "only.bin", "x");
  fs::create_directory_symlink(outside, gate / "out");
  // This record decides which files count as installed. player.cfg is not in it and must survive.
  // The last two entries both lead to outside/keep.txt, one through the "out" link and one by
  // climbing with "..", and neither may be followed.
  put_file(gate / ".quillarc" / "cache.json",
           json{{"entries",
                 {{"data/installed.bin", {{"size", 1}, {"mtime_ms", 0}, {"sha256", ""}}},
                  {"solo/only.bin", {{"size", 1}, {"mtime_ms", 0}, {"sha256", ""}}},
                  {"out/keep.txt", {{"size", 1}, {"mtime_ms", 0}, {"sha256", ""}}},
                  {"../outside/keep.txt", {{"size", 1}, {"mtime_ms", 0}, {"sha256", ""}}}}}}
               .dump());
  json answer = d->call("delete_instance_files", {{"id", id}});
  // Two installed files and "solo"; the state folder with its cache and record.
  EXPECT_EQ(answer["ok"], (json{{"cleared_dirs", 2}, {"deleted_files", 4}}));
  // Neither of the two entries that lead out of the gate was deleted, which also agrees with the
  // count of four above.
  EXPECT_EQ(get_file(outside / "keep.txt"), "outside");
  EXPECT_EQ(get_file(gate / "data" / "player.cfg"), "mine");
  EXPECT_FALSE(fs::exists(gate / "solo"));
  EXPECT_FALSE(fs::exists(gate / ".quillarc"));
  EXPECT_EQ(d->finish(), 0);
  json registry = json::parse(get_file(dir_ / "xdg" / "Quillarc" / "instances.json"));
  ASSERT_EQ(registry["instances"].size(), 1u);
  EXPECT_EQ(registry["instances"][0]["name"], "Second");
  // Deleting a gate's files also takes it out of the registry, and the active mark moves to the
  // gate that remains.
  EXPECT_EQ(registry["active"], registry["instances"][0]["id"]);
}

}  // namespace
}  // namespace qx
